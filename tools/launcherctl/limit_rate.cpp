// Reading the driver's --limit-rate value.
#include "limit_rate.h"

#include <charconv>
#include <cmath>

namespace launcherctl {

std::optional<std::uint64_t> parse_limit_rate(std::string_view text) {
    if (text == "off") return 0;
    // from_chars would also take "inf", "nan" and exponents; a speed is digits with at most one point.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    double megabytes = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), megabytes);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!(megabytes >= 0) || megabytes > kMaxLimitRateMegabytes) return std::nullopt;
    const double bytes = std::round(megabytes * 1'000'000);
    if (megabytes > 0 && bytes < 1) return std::nullopt;
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace launcherctl
