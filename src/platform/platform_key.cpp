// Platform keys and the process-wide choice of platform.
#include "platform/platform_key.h"

#include <atomic>

namespace platform {
namespace {
// Holds the platform in force in one atomic, which starts as the build platform, and converts
// platforms to text keys and back.
std::atomic<Platform> selected{build_platform()};
}

std::string_view platform_key(Platform platform) {
    switch (platform) {
        case Platform::MacOS: return "macos";
        case Platform::Linux: return "linux";
        case Platform::Windows: return "windows";
    }
    return "linux";
}

std::optional<Platform> parse_platform(std::string_view key) {
    for (auto candidate : {Platform::MacOS, Platform::Linux, Platform::Windows}) {
        // Comparing with platform_key's own output keeps both directions in step. The match is
        // exact, so "Linux" gives nothing.
        if (platform_key(candidate) == key) return candidate;
    }
    return std::nullopt;
}

Platform active_platform() { return selected.load(std::memory_order_relaxed); }

void select_platform(Platform platform) { selected.store(platform, std::memory_order_relaxed); }

}  // namespace platform
