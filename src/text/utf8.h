// UTF-8 as every part of the launcher reads it: shortest forms only, no surrogates, nothing above U+10FFFF,
// and each invalid sequence replaced by one U+FFFD for its maximal valid prefix (the Unicode recommendation).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// One step through UTF-8 bytes: the character decoded and the bytes it took, or no character for an invalid
// sequence whose `length` (at least 1) is the maximal prefix of a valid sequence, to be replaced as one.
struct Utf8Step {
    std::optional<char32_t> code_point;
    std::size_t length;
};

// The step at `at`, which must be below `bytes.size()`.
Utf8Step decode_utf8(std::string_view bytes, std::size_t at);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends `code_point` (a Unicode scalar value) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace text
