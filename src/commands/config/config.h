// The built-in launcher configuration (`launcher-config.json`, embedded at build time) and its lookups.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform_key.h"
#include "runtime/result.h"

namespace commands::config {

// A parsed configuration. Objects keep their members in ascending key order, whatever the text's order.
class Config {
public:
    // Parses a whole configuration text; fails with "Invalid launcher-config.json" and the parser's error.
    static runtime::Result<Config> parse(std::string_view text);

    // The top-level member `key`, resolved for `platform`: a per-platform object (one with a "windows",
    // "linux" or "macos" member) yields its member for that platform; anything else is returned unchanged.
    // Nothing when the key or the platform's member is missing.
    std::optional<nlohmann::json> get_platform_value(std::string_view key, platform::Platform platform) const;

private:
    explicit Config(nlohmann::json value) : value_(std::move(value)) {}
    nlohmann::json value_;
};

// The configuration text embedded in this executable.
std::string_view builtin_config_text();

// Loads the built-in text into CONFIG. Fatal (message on standard error, process ends) when the text is not
// JSON ("Invalid launcher-config.json") or when CONFIG is already set ("Config already initialized").
void init_config();
// Same, for a given text (the driver's --config, tests of start-up).
void init_config(std::string_view text);

// Lookup in CONFIG for the platform in force. Fatal ("Config not initialized") before init_config.
std::optional<nlohmann::json> get_platform_value(std::string_view key);

// "Config key '{key}' not set for platform '{platform}'".
std::string missing_key_error(std::string_view key, platform::Platform platform);

}  // namespace commands::config
