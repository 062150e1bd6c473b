// The one way fallible operations report: a value, or one error text for the player or operator.
#pragma once

#include <expected>
#include <string>

namespace runtime {

template <typename T>
using Result = std::expected<T, std::string>;

// Success of an operation that yields no value.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace runtime
