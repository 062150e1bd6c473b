// Range requests: header texts, strict Content-Range reading, and ranged GETs against the loopback server.
#include "downloader/net/http_range.h"

#include <gtest/gtest.h>

#include <string>

#include "http_test_server.h"
#include "zip_fixture.h"

namespace downloader {
namespace {

using test_support::BodyFault;
using test_support::HttpTestServer;
using test_support::RangeMode;
using test_support::TestResponse;

// Checks range requests in two layers: first the functions that write the request headers, read
// Content-Range and work out the range to expect, then get_range, which combines them in a real
// transfer. A span is given as start and length while the headers name first and last byte, so a
// start of 100 with length 50 becomes 100-149. get_range compares the reply with the range
// expected for a known total size and calls it partial, whole, wrong_range or refused. Body bytes
// reach the caller for the first two and are held back for the others. fetch() gathers all of this
// for the tests.
TEST(RangeHeaderTest, WritesEachKindOfRange) {
    struct Case {
        ByteRange range;
        const char* expected;
    };
    const Case cases[] = {
        {ByteRange::span(0, 1), "bytes=0-0"},
        {ByteRange::span(100, 50), "bytes=100-149"},
        {ByteRange::from(7), "bytes=7-"},
        {ByteRange::last(65'557), "bytes=-65557"},
    };
    for (const auto& c : cases) EXPECT_EQ(range_header_value(c.range), c.expected);
}

// If-Range needs a strong ETag, so a weak one, marked W/, or one without quotes is passed over for
// the date. With neither usable the result is empty.
TEST(RangeHeaderTest, IfRangeUsesAStrongEtagElseTheDate) {
    struct Case {
        ResourceValidator validator;
        const char* expected;
    };
    const Case cases[] = {
        {{"\"abc\"", "Tue, 01 Dec 2026 10:00:00 GMT"}, "\"abc\""},
        {{"W/\"abc\"", "Tue, 01 Dec 2026 10:00:00 GMT"}, "Tue, 01 Dec 2026 10:00:00 GMT"},
        {{"", "Tue, 01 Dec 2026 10:00:00 GMT"}, "Tue, 01 Dec 2026 10:00:00 GMT"},
        {{"W/\"abc\"", ""}, ""},
        {{"unquoted", ""}, ""},
        {{"", ""}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(if_range_value(c.validator), c.expected) << c.validator.etag;
}

// One accepted form, with nothing skipped or repaired: a value read loosely could put bytes at the
// wrong place in a file. An unknown length, written as *, is allowed and gives an empty total.
TEST(ContentRangeTest, ReadsOnlyWellFormedValues) {
    struct Case {
        const char* value;
        std::optional<ContentRange> expected;
    };
    // The third value is the upper limit: a length of 2^64-1 with the last byte one below it. The
    // final case names byte 2^64, which no longer fits in 64 bits and must be rejected instead of
    // wrapping to 0.
    const Case cases[] = {
        {"bytes 0-99/100", ContentRange{0, 99, 100}},
        {"bytes 5-5/*", ContentRange{5, 5, std::nullopt}},
        {"bytes 18446744073709551614-18446744073709551614/18446744073709551615",
         ContentRange{18446744073709551614u, 18446744073709551614u, 18446744073709551615u}},
        {"bytes 0-100/100", std::nullopt},                 // last byte past the end
        {"bytes 9-5/100", std::nullopt},                   // reversed
        {"bytes */100", std::nullopt},                     // the 416 form
        {"bytes 0-99/100 ", std::nullopt},                 // trailing text
        {"bytes  0-99/100", std::nullopt},                 // two spaces
        {"items 0-99/100", std::nullopt},                  // other unit
        {"bytes -1-99/100", std::nullopt},                 // sign
        {"bytes 0-99", std::nullopt},                      // no length
        {"bytes 0-99/+100", std::nullopt},                 // sign on the length
        {"bytes 0-18446744073709551616/*", std::nullopt},  // overflow
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.value), c.expected) << c.value;
}

// A span of 10 from 95 would end at 104 and is cut to 99. The last 30 of 100 start at 70, and the
// last 300 become the whole resource. A range that holds no byte has no result: a start at the
// end, a length of zero, or an empty resource.
TEST(ContentRangeTest, ExpectedRangeIsCutAtTheEnd) {
    struct Case {
        ByteRange range;
        std::uint64_t total;
        std::optional<ContentRange> expected;
    };
    const Case cases[] = {
        {ByteRange::span(0, 10), 100, ContentRange{0, 9, 100}},
        {ByteRange::span(95, 10), 100, ContentRange{95, 99, 100}},
        {ByteRange::span(100, 1), 100, std::nullopt},
        {ByteRange::span(3, 0), 100, std::nullopt},
        {ByteRange::from(40), 100, ContentRange{40, 99, 100}},
        {ByteRange::last(30), 100, ContentRange{70, 99, 100}},
        {ByteRange::last(300), 100, ContentRange{0, 99, 100}},
        {ByteRange::last(0), 100, std::nullopt},
        {ByteRange::from(0), 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(expected_content_range(c.range, c.total), c.expected);
}

struct Fetched {
    RangedGetResult result;
    std::string body;
    // Set by the head callback, so it stays empty if that was never called.
    std::optional<HttpHead> head;
};

// total is the size the caller believes the resource has, and tests may pass a wrong one on
// purpose. Both callbacks return true, so an aborted outcome comes from get_range itself. The
// answer given to the head callback is ignored because the result carries it too.
Fetched fetch(HttpClient& client, const std::string& url, const ByteRange& range, std::uint64_t total,
              const ResourceValidator& validator = {}) {
    Fetched fetched;
    fetched.result = get_range(
        client, url, range, total, validator,
        [&](const HttpHead& head, RangeAnswer) {
            fetched.head = head;
            return true;
        },
        [&](std::string_view chunk) {
            fetched.body.append(chunk);
            return true;
        });
    return fetched;
}

class RangedGetTest : public ::testing::Test {
  protected:
    HttpTestServer server;
    std::shared_ptr<HttpClient> client = *HttpClient::create();
    // Random content, so a slice taken from a wrong offset does not match by chance as it would in
    // a uniform body.
    std::string body = test_support::random_bytes(300'000, 7);
};

// Covers both answers that deliver a body and both that stop the transfer with an empty one.
TEST_F(RangedGetTest, AnswersByWhatTheServerSent) {
    struct Case {
        const char* label;
        RangeMode mode;
        ByteRange range;
        std::optional<RangeAnswer> answer;
        std::string expected_body;
        HttpOutcome outcome;
    };
    const std::string all = body;
    // The last 70,000 of 300,000 bytes start at 230,000, and a suffix of 400,000 is cut to the
    // whole body but still answered as partial. The last valid start is 299,999, so a range from
    // 300,000 is refused.
    const Case cases[] = {
        {"span", RangeMode::serve, ByteRange::span(1000, 5000), RangeAnswer::partial, all.substr(1000, 5000),
         HttpOutcome::completed},
        {"open end", RangeMode::serve, ByteRange::from(299'990), RangeAnswer::partial, all.substr(299'990),
         HttpOutcome::completed},
        {"suffix", RangeMode::serve, ByteRange::last(70'000), RangeAnswer::partial, all.substr(230'000),
         HttpOutcome::completed},
        {"suffix longer than the body", RangeMode::serve, ByteRange::last(400'000), RangeAnswer::partial, all,
         HttpOutcome::completed},
        {"no range support", RangeMode::ignore, ByteRange::span(1000, 10), RangeAnswer::whole, all,
         HttpOutcome::completed},
        {"lying Content-Range", RangeMode::shifted_header, ByteRange::span(1000, 10),
         RangeAnswer::wrong_range, "", HttpOutcome::aborted},
        {"past the end", RangeMode::serve, ByteRange::from(300'000), RangeAnswer::refused, "",
         HttpOutcome::aborted},
    };
    for (const auto& c : cases) {
        server.set_route("/a.zip", TestResponse{.body = body, .ranges = c.mode});
        auto fetched = fetch(*client, server.url("/a.zip"), c.range, body.size());
        EXPECT_EQ(fetched.result.answer, c.answer) << c.label;
        EXPECT_EQ(fetched.result.transfer.outcome, c.outcome) << c.label;
        // Prints the size on failure instead of the binary content.
        EXPECT_TRUE(fetched.body == c.expected_body) << c.label << ": " << fetched.body.size() << " bytes";
    }
}

TEST_F(RangedGetTest, AResourceOfAnotherSizeIsAWrongRange) {
    server.set_route("/a.zip", TestResponse{.body = body});
    // The server reports bytes 0-9 of 300,000 where 300,001 was expected. The positions agree and
    // the total alone gives the mismatch away, even though no validator was passed.
    auto fetched = fetch(*client, server.url("/a.zip"), ByteRange::span(0, 10), body.size() + 1);
    EXPECT_EQ(fetched.result.answer, RangeAnswer::wrong_range);
    EXPECT_TRUE(fetched.body.empty());
}

// Three calls with different validators: a matching ETag, a weak ETag that falls back to the date,
// and an ETag that no longer matches. The first two get the rest of the body from byte 100, the
// third gets all of it from byte 0, so a caller must not append it to what it already has.
TEST_F(RangedGetTest, SendsIfRangeAndGetsTheWholeBodyWhenTheResourceChanged) {
    server.set_route("/a.zip",
                     TestResponse{.body = body, .headers = {{"ETag", "\"v2\""}, {"Last-Modified", "Mon"}}});
    auto current = fetch(*client, server.url("/a.zip"), ByteRange::from(100), body.size(), {"\"v2\"", ""});
    EXPECT_EQ(current.result.answer, RangeAnswer::partial);
    EXPECT_EQ(current.body.size(), body.size() - 100);
    ASSERT_TRUE(current.head.has_value());
    // Both values are taken from the response, although the request carried the ETag alone.
    EXPECT_EQ(validator_of(*current.head), (ResourceValidator{"\"v2\"", "Mon"}));

    auto by_date =
        fetch(*client, server.url("/a.zip"), ByteRange::from(100), body.size(), {"W/\"x\"", "Mon"});
    EXPECT_EQ(by_date.result.answer, RangeAnswer::partial);

    auto changed = fetch(*client, server.url("/a.zip"), ByteRange::from(100), body.size(), {"\"v1\"", ""});
    EXPECT_EQ(changed.result.answer, RangeAnswer::whole);
    EXPECT_TRUE(changed.body == body);

    auto requests = server.requests();
    // Fatal before indexing; the entries stand in the order of the three calls above.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=100-");
    EXPECT_EQ(requests[0].header("If-Range"), "\"v2\"");
    EXPECT_EQ(requests[1].header("If-Range"), "Mon");
    EXPECT_EQ(requests[2].header("If-Range"), "\"v1\"");
}

// The answer is decided from the head, so it stays partial although the body fails later. The
// offset of the fault counts within the range: bytes 1000 to 1499 arrive and are kept.
TEST_F(RangedGetTest, ARangeCutShortIsABodyFailure) {
    server.set_route("/a.zip",
                     TestResponse{.body = body, .fault = BodyFault::drop_connection, .fault_offset = 500});
    auto fetched = fetch(*client, server.url("/a.zip"), ByteRange::span(1000, 5000), body.size());
    EXPECT_EQ(fetched.result.answer, RangeAnswer::partial);
    EXPECT_EQ(fetched.result.transfer.outcome, HttpOutcome::body_failed);
    EXPECT_EQ(fetched.body, body.substr(1000, 500));
}

// Ten ranges of 100 bytes, starting at 0, 10,000 and so on up to 90,000. One connection is enough
// if each partial body is read to its end before the next request.
TEST_F(RangedGetTest, ManyRangesReuseOneConnection) {
    server.set_route("/a.zip", TestResponse{.body = body});
    for (std::uint64_t first = 0; first < 100'000; first += 10'000) {
        auto fetched = fetch(*client, server.url("/a.zip"), ByteRange::span(first, 100), body.size());
        ASSERT_EQ(fetched.result.answer, RangeAnswer::partial);
        EXPECT_EQ(fetched.body, body.substr(first, 100));
    }
    EXPECT_EQ(server.connections_accepted(), 1u);
}

}  // namespace
}  // namespace downloader
