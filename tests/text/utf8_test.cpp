// The shared UTF-8 reader: which bytes are one character, which are replaced, and how many at a time.
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each step through `bytes`: the character, or 0xFFFFFFFF for a replaced run, and its length.
std::vector<std::pair<char32_t, std::size_t>> steps(std::string_view bytes) {
    std::vector<std::pair<char32_t, std::size_t>> out;
    for (std::size_t at = 0; at < bytes.size();) {
        auto step = text::decode_utf8(bytes, at);
        out.emplace_back(step.code_point.value_or(char32_t{0xFFFFFFFF}), step.length);
        at += step.length;
    }
    return out;
}

constexpr char32_t kBad = 0xFFFFFFFF;

struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<char32_t, std::size_t>> steps;
};

class Utf8Steps : public testing::TestWithParam<Case> {};

TEST_P(Utf8Steps, DecodeAndValidateAgree) {
    const auto& row = GetParam();
    EXPECT_EQ(steps(row.bytes), row.steps);
    bool valid = true;
    for (const auto& [code_point, length] : row.steps) valid = valid && code_point != kBad;
    EXPECT_EQ(text::is_valid_utf8(row.bytes), valid);
    if (!valid) return;
    std::string encoded;
    for (const auto& [code_point, length] : row.steps) text::append_utf8(encoded, code_point);
    EXPECT_EQ(encoded, row.bytes) << "encoding gives the same bytes back";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Steps,
    testing::Values(
        Case{"Empty", "", {}}, Case{"Ascii", "a/B", {{U'a', 1}, {U'/', 1}, {U'B', 1}}},
        Case{"EveryLength", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {{0xE9, 2}, {0x20AC, 3}, {0x1F600, 4}}},
        Case{"Limits", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", {{0x80, 2}, {0xFFFF, 3}, {0x10FFFF, 4}}},
        Case{"OverlongTwoBytes", "\xC0\xAF", {{kBad, 1}, {kBad, 1}}},
        Case{"OverlongThreeBytes", "\xE0\x80\xAF", {{kBad, 1}, {kBad, 1}, {kBad, 1}}},
        Case{"Surrogate", "\xED\xA0\x80", {{kBad, 1}, {kBad, 1}, {kBad, 1}}},
        Case{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", {{kBad, 1}, {kBad, 1}, {kBad, 1}, {kBad, 1}}},
        Case{"LoneContinuation", "a\x80z", {{U'a', 1}, {kBad, 1}, {U'z', 1}}},
        // A cut sequence is replaced once, for all of its valid prefix.
        Case{"CutBeforeTheEnd", "\xE2\x82z", {{kBad, 2}, {U'z', 1}}},
        Case{"CutAtTheEnd", "a\xF0\x9F\x98", {{U'a', 1}, {kBad, 3}}},
        Case{"InvalidLeadBytes", "\xF5\xFF", {{kBad, 1}, {kBad, 1}}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
