// Argument extraction and its error texts.
#include "lib/command_args.h"

namespace launcher_lib {

// Shared wrapper of the failures in `value`, `text` and `count`, so each one names both the key
// and the command: key `path` of `move_install` gives "invalid args `path` for command
// `move_install`: " and then the message.
std::string CommandArgs::invalid(std::string_view key, std::string_view message) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
           "`: " + std::string(message);
}

// The pointer leads into the arguments given to the constructor, so it must not outlive them.
// Arguments that are not an object report the key as missing, while a key holding null counts as
// found and fails only in the type check of `text` or `count`.
runtime::Result<const nlohmann::ordered_json*> CommandArgs::value(std::string_view key) const {
    if (args_.is_object()) {
        auto member = args_.find(key);
        if (member != args_.end()) return &*member;
    }
    return runtime::fail(
        invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
}

runtime::Result<std::string> CommandArgs::text(std::string_view key) const {
    auto found = value(key);
    if (!found) return runtime::fail(found.error());
    const nlohmann::ordered_json& text = **found;
    if (!text.is_string()) return runtime::fail(invalid(key, type_mismatch_message(text, "a string")));
    return text.get<std::string>();
}

runtime::Result<std::uint64_t> CommandArgs::count(std::string_view key) const {
    constexpr std::string_view expected = "a whole number of 0 or more";
    auto found = value(key);
    if (!found) return runtime::fail(found.error());
    const nlohmann::ordered_json& number = **found;
    // This test must come first, because is_number_integer is true for unsigned numbers too.
    // Parsed text stores 5 as unsigned and -5 as a signed integer, so 5 is returned here and -5
    // gets the "invalid value" text below; 5.0 is a float and ends as a type mismatch.
    if (number.is_number_unsigned()) return number.get<std::uint64_t>();
    if (number.is_number_integer()) {
        return runtime::fail(invalid(
            key, "invalid value: integer `" + number.dump() + "`, expected " + std::string(expected)));
    }
    return runtime::fail(invalid(key, type_mismatch_message(number, expected)));
}

std::string type_mismatch_message(const nlohmann::ordered_json& found, std::string_view expected) {
    std::string what;
    switch (found.type()) {
        case nlohmann::ordered_json::value_t::null:
            what = "null";
            break;
        case nlohmann::ordered_json::value_t::boolean:
            what = "boolean `" + found.dump() + "`";
            break;
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned:
            what = "integer `" + found.dump() + "`";
            break;
        case nlohmann::ordered_json::value_t::number_float:
            what = "floating point `" + found.dump() + "`";
            break;
        case nlohmann::ordered_json::value_t::string:
            // No backquotes here, since dump already puts the text in double quotes.
            what = "string " + found.dump();
            break;
        case nlohmann::ordered_json::value_t::array:
            what = "sequence";
            break;
        case nlohmann::ordered_json::value_t::object:
            what = "map";
            break;
        default:
            what = "value";
            break;
    }
    return "invalid type: " + what + ", expected " + std::string(expected);
}

}  // namespace launcher_lib
