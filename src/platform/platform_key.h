// The desktop platform whose rules (folders, client names, launch) the launcher follows.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

enum class Platform { MacOS, Linux, Windows };

// "macos", "linux" or "windows": the key that selects per-platform configuration entries.
std::string_view platform_key(Platform platform);

// The platform for a key as written above; nothing for any other text.
std::optional<Platform> parse_platform(std::string_view key);

// The platform this executable was built for.
constexpr Platform build_platform() {
#if defined(__APPLE__)
    return Platform::MacOS;
#elif defined(_WIN32)
    return Platform::Windows;
#else
    return Platform::Linux;
#endif
}

// The platform in force for this process: the build platform unless a tool chose another one at start-up
// (the headless driver and the tests run the macOS rules on Linux this way).
Platform active_platform();

// Chooses the platform in force. Call before any command runs; later calls are not synchronised.
void select_platform(Platform platform);

}  // namespace platform
