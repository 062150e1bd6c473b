// Environment overrides for demo builds and the built-in updater settings.
#include "shell/config_override.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace shell {

// Selects between built-in settings and environment variables. The compile-time answer given here
// gates both getenv calls below, so a build without overrides never reads the variables; the
// public key has no override in any build.
bool config_override_allowed() {
#if LAUNCHER_ALLOW_CONFIG_OVERRIDE
    return true;
#else
    return false;
#endif
}

runtime::Result<std::optional<std::string>> config_override_text() {
    const char* path = config_override_allowed() ? std::getenv("LAUNCHER_CONFIG_FILE") : nullptr;
    // A variable set to empty text counts as unset, not as an unreadable file.
    if (!path || !*path) return std::optional<std::string>();
    std::ifstream in(path, std::ios::binary);
    if (!in) return runtime::fail(std::string("Failed to read LAUNCHER_CONFIG_FILE ") + path);
    return std::optional<std::string>(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

std::string update_endpoint() {
    const char* endpoint = config_override_allowed() ? std::getenv("LAUNCHER_UPDATE_ENDPOINT") : nullptr;
    // Empty text falls back to the built-in endpoint.
    return endpoint && *endpoint ? endpoint : LAUNCHER_UPDATE_ENDPOINT;
}

std::string update_public_key() {
    return LAUNCHER_UPDATE_PUBLIC_KEY;
}

}  // namespace shell
