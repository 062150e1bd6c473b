// Character rules for names placed unescaped into CDN addresses.
#include "publisher/url_safe_name.h"

#include <algorithm>

namespace publisher {

// Checks names against a fixed ASCII set, by ranges so that the locale plays no part.
bool is_url_safe_segment(std::string_view segment) {
    constexpr std::string_view punctuation = "-._~";
    return std::ranges::all_of(segment, [&](char c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        return letter || digit || punctuation.find(c) != std::string_view::npos;
    });
}

// The empty name passes all_of and the dot names pass the character test, so each needs its own
// check.
bool is_plain_url_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && is_url_safe_segment(name);
}

}  // namespace publisher
