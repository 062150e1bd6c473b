// Many spans of one resource over a few connections at once: every byte handed on once and in order,
// whether the server answers several ranges a request or one, and a failing or stopped fetch ends cleanly.
#include "downloader/net/parallel_ranges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "downloader/net/ranges_request.h"
#include "downloader/net/transfer_cancel.h"
#include "downloader/net/transfer_idle.h"
#include "http_test_server.h"
#include "zip_fixture.h"

namespace {

using downloader::ByteRange;
using test_support::RangeMode;

// Every third kilobyte-ish span of the body, with uneven gaps so that no two spans merge.
std::vector<ByteRange> scattered_spans(std::size_t count) {
    std::vector<ByteRange> spans;
    std::uint64_t at = 100;
    for (std::size_t i = 0; i < count; ++i) {
        // Lengths run from 300 to 1199 and gaps from 1000 to 2999. Span 0 covers 300 bytes at 100,
        // so span 1 starts at 100 + 300 + 1000 = 1400 with 337 bytes, and span 2 at 1400 + 337 +
        // 1053 = 2790. The spans are therefore ascending and never touch.
        const std::uint64_t length = 300 + (i * 37) % 900;
        spans.push_back(ByteRange::span(at, length));
        at += length + 1000 + (i * 53) % 2000;
    }
    return spans;
}

// Holds each request until `want` requests are in flight together (or a generous while has passed), so
// that the largest number seen in flight shows whether the fetch runs its requests at once.
class InFlight {
  public:
    explicit InFlight(std::size_t want) : want_(want) {}

    void enter() {
        std::unique_lock lock(mutex_);
        ++now_;
        most_ = std::max(most_, now_);
        changed_.notify_all();
        // Waiting gives up the mutex, which lets further requests enter and raise the count. On a
        // timeout the request goes on without setting released_, so a fetch that runs too few
        // requests at once ends with a low most() and not with a hang.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return now_ >= want_ || released_; });
        // The latch is needed because each request lowers now_ as it leaves. With want_ at 4, the
        // fourth arrival sets it and drops now_ to 3; the three sleepers then wake to 3 < 4 and
        // would wait out their ten seconds without it. Once set it stays set, so later requests
        // pass straight through.
        if (now_ >= want_) released_ = true;
        changed_.notify_all();
        --now_;
    }
    std::size_t most() {
        std::lock_guard lock(mutex_);
        return most_;
    }

  private:
    std::size_t want_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t now_ = 0;
    std::size_t most_ = 0;
    bool released_ = false;
};

TEST(ParallelRanges, EverySpanArrivesOnceInOrderOverSeveralRequestsAtOnce) {
    struct Case {
        const char* label;
        RangeMode mode;
        std::size_t spans;
        // Requests of the body at most.
        std::size_t most_requests;
    };
    const Case cases[] = {
        {"200 spans from a server that answers several ranges at once", RangeMode::multipart, 200,
         downloader::kParallelRangeRequests},
        // Each refused multi-range request costs one more request before its spans go one by one.
        {"60 spans from a server that answers one range a request", RangeMode::serve, 60,
         60 + downloader::kParallelRangeRequests},
        {"5 spans: one request", RangeMode::multipart, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string body = test_support::random_bytes(2 << 20, 11);
        const auto spans = scattered_spans(c.spans);
        // Keeps the body long enough for the spans, since substr would silently shorten one that
        // ran past the end. The 200 spans end at byte 536653 of 2097152.
        ASSERT_LT(spans.back().first + *spans.back().length, body.size());
        test_support::HttpTestServer server;
        // The case of 5 spans is meant to make one request, so it waits for one only; waiting for
        // more would hold it for the full timeout.
        InFlight in_flight(c.spans > 16 ? downloader::kParallelRangeRequests : 1);
        server.set_responder("/pack", [&](const test_support::RecordedRequest&) {
            in_flight.enter();
            return test_support::TestResponse{.body = body, .ranges = c.mode};
        });
        auto client = downloader::HttpClient::create().value();

        std::string got;
        std::string want;
        std::uint64_t last_end = 0;
        bool ascending = true;
        for (const auto& span : spans) want += body.substr(span.first, *span.length);
        auto fetched = downloader::fetch_ranges(*client, server.url("/pack"), spans, body.size(), {},
                                                [&](std::uint64_t offset, std::string_view bytes) {
                                                    // Compares each piece with the end of the one
                                                    // before, so gaps between spans pass while an
                                                    // overlap or a step back fails. The flag never
                                                    // returns to true once it is lost.
                                                    ascending = ascending && offset >= last_end;
                                                    last_end = offset + bytes.size();
                                                    // Checks the piece against the body at the offset
                                                    // reported with it; the joined text alone would not
                                                    // show a wrong offset.
                                                    EXPECT_EQ(bytes, body.substr(offset, bytes.size()));
                                                    got += bytes;
                                                    return true;
                                                });
        ASSERT_TRUE(fetched) << fetched.error();
        EXPECT_TRUE(ascending);
        EXPECT_EQ(got, want);
        EXPECT_LE(server.request_count("/pack"), c.most_requests);
        if (c.spans > 16) {
            EXPECT_EQ(in_flight.most(), downloader::kParallelRangeRequests);
        }
    }
}

// The server stalls for 1500 ms while the client gives notice after 200 ms without data, so at
// least one notice is due before the bytes resume.
TEST(ParallelRanges, TheCallingThreadHearsWhenNoByteArrives) {
    const std::string body = test_support::random_bytes(1 << 20, 13);
    test_support::HttpTestServer server;
    server.set_route("/pack", {.body = body,
                               .fault = test_support::BodyFault::stall,
                               .fault_offset = 1000,
                               .delay = std::chrono::milliseconds(1500),
                               .ranges = RangeMode::serve});
    auto client = downloader::HttpClient::create({.idle_notice = std::chrono::milliseconds(200)}).value();
    std::vector<std::chrono::steady_clock::duration> heard;
    // Declared after heard, so the scope ends before the vector its callback writes to. The
    // callback takes no lock and thus relies on being run on this thread.
    downloader::TransferIdleScope scope(
        [&](std::chrono::steady_clock::duration idle) { heard.push_back(idle); });
    std::string got;
    auto fetched = downloader::fetch_ranges(*client, server.url("/pack"), {ByteRange::span(5000, 300'000)},
                                            body.size(), {}, [&](std::uint64_t, std::string_view bytes) {
                                                got += bytes;
                                                return true;
                                            });
    // A notice only informs: the fetch has to outlast the stall and still deliver the whole span.
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(got, body.substr(5000, 300'000));
    ASSERT_FALSE(heard.empty());
    for (const auto& idle : heard) EXPECT_GE(idle, std::chrono::milliseconds(200));
}

TEST(ParallelRanges, AFailedOrStoppedFetchEndsEveryRequestAndSaysWhy) {
    const std::string body = test_support::random_bytes(2 << 20, 12);
    const auto spans = scattered_spans(200);
    // One client serves all four blocks, so the later ones also show that it still works after a
    // fetch that ended early.
    auto client = downloader::HttpClient::create().value();
    {
        SCOPED_TRACE("the server fails a request");
        test_support::HttpTestServer server;
        // Only the first request is refused, yet that one failure has to fail the whole fetch,
        // with the status in its error.
        server.set_route("/pack", {.body = body, .fail_first = 1, .ranges = RangeMode::multipart});
        auto fetched = downloader::fetch_ranges(*client, server.url("/pack"), spans, body.size(), {},
                                                [](std::uint64_t, std::string_view) { return true; });
        ASSERT_FALSE(fetched);
        EXPECT_NE(fetched.error().find("503"), std::string::npos) << fetched.error();
    }
    {
        SCOPED_TRACE("the receiver stops");
        test_support::HttpTestServer server;
        server.set_route("/pack", {.body = body, .ranges = RangeMode::multipart});
        std::size_t calls = 0;
        // The third call returns false. The count must then stay at 3, which shows that no piece
        // from another request is delivered after the refusal.
        auto fetched = downloader::fetch_ranges(*client, server.url("/pack"), spans, body.size(), {},
                                                [&](std::uint64_t, std::string_view) { return ++calls < 3; });
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error(), "stopped");
        EXPECT_EQ(calls, 3u);
    }
    {
        SCOPED_TRACE("the calling thread's cancel flag is raised");
        test_support::HttpTestServer server;
        server.set_route("/pack", {.body = body, .ranges = RangeMode::multipart});
        std::atomic<bool> cancel{false};
        // The scope comes after the flag it refers to, so it is gone before the flag is destroyed.
        downloader::TransferCancelScope scope(cancel);
        std::uint64_t handed = 0;
        auto fetched = downloader::fetch_ranges(*client, server.url("/pack"), spans, body.size(), {},
                                                [&](std::uint64_t, std::string_view bytes) {
                                                    handed += bytes.size();
                                                    // Raised from inside the receiver, so the fetch is
                                                    // certainly under way and has handed over some
                                                    // bytes.
                                                    cancel = true;
                                                    return true;
                                                });
        ASSERT_FALSE(fetched);
        EXPECT_NE(fetched.error().find("stopped"), std::string::npos) << fetched.error();
        // The 200 spans hold 147400 bytes together, so staying under 100000 shows that the fetch
        // stopped before its end.
        EXPECT_LT(handed, 100'000u);
    }
    {
        SCOPED_TRACE("the server answers the whole resource");
        test_support::HttpTestServer server;
        server.set_route("/pack", {.body = body, .ranges = RangeMode::ignore});
        std::uint64_t handed = 0;
        auto fetched = downloader::fetch_ranges(*client, server.url("/pack"), spans, body.size(), {},
                                                [&](std::uint64_t, std::string_view bytes) {
                                                    handed += bytes.size();
                                                    return true;
                                                });
        ASSERT_FALSE(fetched);
        // A full answer must fail before anything is handed on; cutting the spans out of it would
        // leave a count above zero here.
        EXPECT_EQ(handed, 0u);
    }
}

}  // namespace
