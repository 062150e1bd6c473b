// Digests held as bytes when they are lower-case hex of their length, as text otherwise: every text reads
// back, compares and joins exactly as it was given.
#include "downloader/manifest/digest_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace downloader {
namespace {

struct Case {
    std::string text;
    bool held_as_bytes;
};

const std::vector<Case> md5_cases = {
    {"0123456789abcdef0123456789abcdef", true},
    {"ffffffffffffffffffffffffffffffff", true},
    {"", false},
    {"h", false},
    {"0123456789ABCDEF0123456789abcdef", false},   // upper case stays text
    {"0123456789abcdef0123456789abcde", false},    // one digit short
    {"0123456789abcdef0123456789abcdef0", false},  // one digit over
    {"0123456789abcdef0123456789abcdeg", false},
    {std::string(64, 'a'), false},  // a SHA-256 in the MD5 field
    {std::string("0123456789abcdef\0"
                 "123456789abcde",
                 31) +
         "f",
     false},
};

TEST(DigestText, EveryTextReadsBackAsGiven) {
    for (const Case& c : md5_cases) {
        SCOPED_TRACE(c.text);
        const Md5Text digest(c.text);
        EXPECT_EQ(digest.is_hex(), c.held_as_bytes);
        EXPECT_EQ(digest.str(), c.text);
        EXPECT_EQ(digest.size(), c.text.size());
        EXPECT_EQ(digest.empty(), c.text.empty());
        EXPECT_TRUE(digest == c.text);
        EXPECT_EQ("<" + digest + ">", "<" + c.text + ">");
        std::ostringstream printed;
        printed << digest;
        EXPECT_EQ(printed.str(), c.text);
        EXPECT_EQ(nlohmann::ordered_json(digest), nlohmann::ordered_json(c.text));

        Md5Text copy = digest;
        EXPECT_EQ(copy, digest);
        Md5Text moved = std::move(copy);
        EXPECT_EQ(moved.str(), c.text);
        EXPECT_TRUE(copy.empty());
    }
}

TEST(DigestText, EqualExactlyWhenTheTextsAre) {
    for (const Case& left : md5_cases) {
        for (const Case& right : md5_cases) {
            SCOPED_TRACE(left.text + " / " + right.text);
            const bool same = left.text == right.text;
            EXPECT_EQ(Md5Text(left.text) == Md5Text(right.text), same);
            EXPECT_EQ(Md5Text(left.text) == right.text, same);
            EXPECT_EQ(right.text != Md5Text(left.text), !same);
        }
    }
}

TEST(DigestText, AssignmentReplacesEitherForm) {
    Sha256Text digest(std::string(64, 'c'));
    digest = "not hex";
    EXPECT_EQ(digest.str(), "not hex");
    EXPECT_FALSE(digest.is_hex());
    digest = std::string(64, '0');
    EXPECT_TRUE(digest.is_hex());
    EXPECT_EQ(digest, std::string(64, '0'));
    const Sha256Text other("x");
    digest = other;
    EXPECT_EQ(digest, "x");
    digest.clear();
    EXPECT_TRUE(digest.empty());
    EXPECT_EQ(digest, "");
    // An MD5-length text is no SHA-256 and stays text.
    EXPECT_FALSE(Sha256Text(std::string(32, 'a')).is_hex());
}

}  // namespace
}  // namespace downloader
