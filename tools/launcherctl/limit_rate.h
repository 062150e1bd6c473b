// The driver's --limit-rate value: a speed in MB/s (1 MB = 1,000,000 bytes) as a person types it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace launcherctl {

// The highest speed --limit-rate takes, in MB/s.
inline constexpr double kMaxLimitRateMegabytes = 1'000'000;

// Bytes a second for "5", "2.5" or "0.25" (MB/s, a point as decimal separator); 0 for "0" or "off" (no
// limit). Nothing for any other text, a negative figure, one above kMaxLimitRateMegabytes, or one so small
// that it rounds to no byte a second.
std::optional<std::uint64_t> parse_limit_rate(std::string_view text);

}  // namespace launcherctl
