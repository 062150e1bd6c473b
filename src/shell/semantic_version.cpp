// Parsing and ordering of semantic versions.
#include "shell/semantic_version.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace shell {
namespace {

// Splits version text into three numbers, pre-release identifiers and build metadata, and ranks
// the results by semantic-versioning precedence. Parsing cuts from the end: build first, then
// pre-release, then the numbers that remain. Comparison starts at the major number and ignores the
// build, so versions that differ only there are equal.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool valid_identifier(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

bool parse_number(std::string_view text, std::uint64_t& out) {
    // "0" passes and "01" does not. A number beyond 64 bits makes from_chars report an error, so
    // it is refused and does not wrap.
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers' checks then reject stray dots.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    bool a_numeric = all_digits(a);
    bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Parsed numeric identifiers have no leading zeros, so the longer one is larger: "10"
        // outranks "9" by length alone. This works for numbers of any size.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below one with letters or hyphens, so 1.0.0-1 comes before
    // 1.0.0-rc.
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

runtime::Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    auto invalid = [&] { return runtime::fail("Invalid version: " + std::string(text)); };
    auto rest = text;
    if (rest.starts_with('v')) rest.remove_prefix(1);
    SemanticVersion version;
    // Cut off first because a build may contain hyphens: in "1.2.0+a-b" the '-' must not start a
    // pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        for (auto part : split(version.build, '.')) {
            if (!valid_identifier(part)) return invalid();
        }
        rest = rest.substr(0, plus);
    }
    // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-rc-1" has
    // the single identifier "rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split(rest.substr(dash + 1), '.')) {
            if (!valid_identifier(part) || (all_digits(part) && part.size() > 1 && part.front() == '0'))
                return invalid();
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    auto numbers = split(rest, '.');
    if (numbers.size() != 3 || !parse_number(numbers[0], version.major) ||
        !parse_number(numbers[1], version.minor) || !parse_number(numbers[2], version.patch)) {
        return invalid();
    }
    return version;
}

std::string SemanticVersion::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) text += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty()) text += "+" + build;
    return text;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto order = a.major <=> b.major; order != 0) return order;
    if (auto order = a.minor <=> b.minor; order != 0) return order;
    if (auto order = a.patch <=> b.patch; order != 0) return order;
    // A release ranks above its own pre-releases: 1.0.0 comes after 1.0.0-rc.1.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
               : a.pre_release.empty()                      ? std::strong_ordering::greater
                                                            : std::strong_ordering::less;
    }
    auto common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    }
    // With all shared identifiers equal, the longer list ranks higher: 1.0.0-rc comes before
    // 1.0.0-rc.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == 0;
}

}  // namespace shell
