// Version order used by the self-updater's newer-version check.
#include "shell/semantic_version.h"

#include <gtest/gtest.h>

namespace {

// Checks version parsing, ordering and printing through v, which turns text into a version and
// records a test failure if the text does not parse. A default version then stands in, so the
// remaining comparisons still run.
shell::SemanticVersion v(const char* text) {
    auto parsed = shell::SemanticVersion::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(shell::SemanticVersion{});
}

}  // namespace

TEST(SemanticVersionTest, OrderFollowsPrecedenceRules) {
    // Each row: lower < higher.
    const std::pair<const char*, const char*> ascending[] = {
        {"2.0.0", "2.0.1"},
        {"2.0.1", "2.0.10"},  // numbers, not text
        {"2.0.9", "2.1.0"},
        {"1.99.99", "2.0.0"},
        {"2.0.1-rc.1", "2.0.1"},   // a release outranks its pre-releases
        {"2.0.1", "2.0.2-alpha"},  // ...but not a later version's
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric below alphanumeric
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
    };
    for (const auto& [lower, higher] : ascending) {
        SCOPED_TRACE(std::string(lower) + " < " + higher);
        EXPECT_LT(v(lower), v(higher));
        // The reverse check catches a comparison that calls two versions less than each other.
        EXPECT_GT(v(higher), v(lower));
    }
    // Build metadata takes no part in equality, though to_string keeps it, as the last check of
    // the next test shows.
    EXPECT_EQ(v("2.0.1+build.7"), v("2.0.1"));
    EXPECT_EQ(v("v2.0.1"), v("2.0.1"));
}

TEST(SemanticVersionTest, MalformedVersionsAreRefused) {
    for (const char* text :
         {"", "2", "2.0", "2.0.1.4", "02.0.1", "2.0.x", "2.0.1-", "2.0.1-rc..1", "2.0.1-01", "2.0.1+"}) {
        auto parsed = shell::SemanticVersion::parse(text);
        ASSERT_FALSE(parsed) << text;
        // The error repeats the refused text unchanged.
        EXPECT_EQ(parsed.error(), std::string("Invalid version: ") + text);
    }
    EXPECT_EQ(v("1.2.3-rc.1+b5").to_string(), "1.2.3-rc.1+b5");
}
