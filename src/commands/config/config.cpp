// Configuration parsing, the set-once CONFIG slot and per-platform resolution.
#include "commands/config/config.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace embedded {
// Parses the configuration text into a Config and keeps one for the whole process in CONFIG.
// init_config must run once before the free get_platform_value, which resolves a key for the
// active platform; looking up too early or initializing twice ends the process with status 101.
// Config::parse and the member lookup use no shared state and report failure through their return
// values.
extern const std::string_view launcher_config;
}

namespace commands::config {
namespace {

// CONFIG: written once before any command runs, then only read.
std::optional<Config> CONFIG;
std::atomic<bool> config_set{false};
std::mutex init_mutex;

[[noreturn]] void fatal(const std::string& text) {
    std::cerr << "fatal: " << text << '\n';
    std::exit(101);
}

}  // namespace

runtime::Result<Config> Config::parse(std::string_view text) {
    try {
        return Config(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception& error) {
        return runtime::fail(std::string("Invalid launcher-config.json: ") + error.what());
    }
}

std::optional<nlohmann::json> Config::get_platform_value(std::string_view key, platform::Platform platform) const {
    if (!value_.is_object()) return std::nullopt;
    auto member = value_.find(key);
    if (member == value_.end()) return std::nullopt;
    // One of the three names is enough to make the object per-platform: {"linux": 1} yields 1 for
    // Linux and nothing for Windows, while {"a": 1} comes back whole.
    if (member->is_object() &&
        (member->contains("windows") || member->contains("linux") || member->contains("macos"))) {
        auto own = member->find(platform::platform_key(platform));
        if (own == member->end()) return std::nullopt;
        return *own;
    }
    return *member;
}

std::string_view builtin_config_text() { return embedded::launcher_config; }

void init_config() { init_config(builtin_config_text()); }

void init_config(std::string_view text) {
    std::lock_guard lock(init_mutex);
    auto parsed = Config::parse(text);
    if (!parsed) fatal(parsed.error());
    if (config_set.load()) fatal("Config already initialized");
    CONFIG = std::move(*parsed);
    // Set only after CONFIG is filled: this release pairs with the acquire in get_platform_value,
    // so a reader that sees true also sees the finished value without taking the mutex.
    config_set.store(true, std::memory_order_release);
}

std::optional<nlohmann::json> get_platform_value(std::string_view key) {
    if (!config_set.load(std::memory_order_acquire)) fatal("Config not initialized");
    return CONFIG->get_platform_value(key, platform::active_platform());
}

std::string missing_key_error(std::string_view key, platform::Platform platform) {
    return "Config key '" + std::string(key) + "' not set for platform '" +
           std::string(platform::platform_key(platform)) + "'";
}

}  // namespace commands::config
