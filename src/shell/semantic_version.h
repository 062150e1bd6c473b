// Semantic versions ("2.0.1", "2.1.0-beta.2+build.5") and their precedence order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace shell {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated pre-release identifiers; empty for a release.
    std::vector<std::string> pre_release;
    // Build metadata; ignored by the order.
    std::string build;

    // Fails with "Invalid version: <text>" unless `text` is MAJOR.MINOR.PATCH with optional "-pre" and
    // "+build" (a leading "v" is accepted).
    static runtime::Result<SemanticVersion> parse(std::string_view text);
    std::string to_string() const;
};

// Precedence: numbers first; a release ranks above its pre-releases; pre-release identifiers compare one by
// one, numeric ones as numbers and below alphanumeric ones, and a longer list ranks higher when all earlier
// identifiers are equal. Build metadata is ignored.
std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
bool operator==(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace shell
