// Reading a command's arguments, with the exact texts the page sees when one is missing or mistyped.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace launcher_lib {

class CommandArgs {
  public:
    CommandArgs(std::string_view command, const nlohmann::ordered_json& args)
        : command_(command), args_(args) {}

    // The text under `key`; fails with "invalid args `key` for command `name`: ..." when it is missing or
    // not a text.
    runtime::Result<std::string> text(std::string_view key) const;
    // The whole number of 0 or more under `key`; fails the same way when it is missing, not a number, a
    // fraction or negative.
    runtime::Result<std::uint64_t> count(std::string_view key) const;
    // Whatever JSON value is under `key`, where the arguments hold it (a manifest is not copied); fails the
    // same way when it is missing.
    runtime::Result<const nlohmann::ordered_json*> value(std::string_view key) const;

  private:
    std::string invalid(std::string_view key, std::string_view message) const;

    std::string_view command_;
    const nlohmann::ordered_json& args_;
};

// The reader's message for a value of the wrong type, e.g. "invalid type: integer `5`, expected a string".
std::string type_mismatch_message(const nlohmann::ordered_json& found, std::string_view expected);

}  // namespace launcher_lib
