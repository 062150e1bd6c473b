// The shared HTTP client against a loopback server: heads, bodies, faults, reuse, threads.
#include "downloader/net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "downloader/net/transfer_cancel.h"
#include "downloader/net/transfer_idle.h"
#include "http_test_server.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace downloader {
namespace {

using namespace std::chrono_literals;
using test_support::BodyFault;
using test_support::HttpTestServer;
using test_support::TestResponse;

// Drives the shared HTTP client against a loopback server and checks the outcome, head, body and
// error text it hands back. A test first gives the server a route, with a fault or delay where
// needed, and then requests it. Where the order of callbacks or an early stop matters, the request
// goes through record(); otherwise get_body collects the whole answer. Tests that need other
// timeouts or a rate limit build a second client through make_client and leave the fixture's own
// one unused.
std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    auto created = HttpClient::create(options);
    EXPECT_TRUE(created.has_value());
    return created ? *created : nullptr;
}

// Everything a stream_get call reported, in order.
struct Recording {
    // One "head" or "chunk" per callback, in the order they ran. A repeated head shows up only
    // here, since the field below would simply be overwritten.
    std::vector<std::string> events;
    std::optional<HttpHead> head;
    std::string body;
    HttpStreamResult result;
};

// Returning false from a callback asks the client to stop. The chunk that reaches stop_after_bytes
// is still appended first, so the body can end up longer than that number; with 1, the first chunk
// that brings any bytes ends the transfer. The default SIZE_MAX is never reached, so such a call
// runs to its end.
Recording record(HttpClient& client, const std::string& url, bool stop_at_head = false,
                 std::size_t stop_after_bytes = SIZE_MAX) {
    Recording recording;
    recording.result = client.stream_get(
        url, {},
        [&](const HttpHead& head) {
            recording.events.push_back("head");
            recording.head = head;
            return !stop_at_head;
        },
        [&](std::string_view chunk) {
            recording.events.push_back("chunk");
            recording.body.append(chunk);
            return recording.body.size() < stop_after_bytes;
        });
    return recording;
}

class HttpClientTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so request and connection counts start at
    // zero. Members are destroyed in reverse order: the fixture lets go of its client before the
    // server goes away.
    HttpTestServer server;
    std::shared_ptr<HttpClient> client = make_client();
};

TEST_F(HttpClientTest, ReportsTheHeadOnceBeforeTheBody) {
    std::string body(200'000, 'x');
    server.set_route("/file", TestResponse{.body = body});
    auto recording = record(*client, server.url("/file"));
    EXPECT_EQ(recording.result.outcome, HttpOutcome::completed);
    ASSERT_TRUE(recording.head.has_value());
    EXPECT_EQ(recording.head->status, 200);
    EXPECT_EQ(recording.head->content_length, 200'000u);
    ASSERT_FALSE(recording.events.empty());
    EXPECT_EQ(recording.events.front(), "head");
    // Checking the front alone would miss a head reported again between chunks.
    EXPECT_EQ(std::count(recording.events.begin(), recording.events.end(), "head"), 1);
    EXPECT_EQ(recording.body, body);
}

TEST_F(HttpClientTest, BodyWithoutDeclaredLengthEndsWithTheConnection) {
    server.set_route("/file", TestResponse{.body = "until close", .fault = BodyFault::no_content_length});
    auto recording = record(*client, server.url("/file"));
    EXPECT_EQ(recording.result.outcome, HttpOutcome::completed);
    ASSERT_TRUE(recording.head.has_value());
    // A length that was not declared stays empty instead of becoming 0, which would read as an
    // empty body.
    EXPECT_FALSE(recording.head->content_length.has_value());
    EXPECT_EQ(recording.body, "until close");
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsOnlyTheFinalHead) {
    // Both bodies are five bytes long, so the length checked below cannot tell the two responses
    // apart; the status, the body text and the single head do.
    server.set_route("/old", TestResponse{.status = 302, .body = "moved", .headers = {{"Location", "/new"}}});
    server.set_route("/new", TestResponse{.body = "fresh"});
    auto recording = record(*client, server.url("/old"));
    EXPECT_EQ(recording.result.outcome, HttpOutcome::completed);
    ASSERT_TRUE(recording.head.has_value());
    EXPECT_EQ(recording.head->status, 200);
    EXPECT_EQ(recording.head->content_length, 5u);
    EXPECT_EQ(recording.body, "fresh");
    EXPECT_EQ(std::count(recording.events.begin(), recording.events.end(), "head"), 1);
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotFailures) {
    server.set_route("/missing", TestResponse{.status = 404, .body = "nope"});
    auto response = client->get_body(server.url("/missing"));
    EXPECT_EQ(response.result.outcome, HttpOutcome::completed);
    ASSERT_TRUE(response.result.head.has_value());
    EXPECT_EQ(response.result.head->status, 404);
    EXPECT_EQ(response.body, "nope");

    // The first two requests are answered with 503 and the third with the route's own response.
    // Three calls giving exactly 503, 503, 200 also show that the client does not retry on its
    // own, as a hidden retry would use up a failure.
    server.set_route("/flaky", TestResponse{.body = "finally", .fail_first = 2});
    std::vector<long> statuses;
    for (int i = 0; i < 3; ++i) {
        auto attempt = client->get_body(server.url("/flaky"));
        // This must be an ASSERT: the head is dereferenced right after it, and only a response
        // that arrived has one.
        ASSERT_EQ(attempt.result.outcome, HttpOutcome::completed);
        statuses.push_back(attempt.result.head->status);
        if (attempt.result.head->status == 200) {
            EXPECT_EQ(attempt.body, "finally");
        }
    }
    EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200}));
}

TEST_F(HttpClientTest, WrongBytesOfTheRightLengthAreACompletedTransfer) {
    // Judging content is the caller's business (digests); the transfer itself is whole.
    server.set_route("/file", TestResponse{.body = "expected content", .fault = BodyFault::wrong_body});
    auto response = client->get_body(server.url("/file"));
    EXPECT_EQ(response.result.outcome, HttpOutcome::completed);
    EXPECT_EQ(response.body.size(), std::string("expected content").size());
    EXPECT_NE(response.body, "expected content");
}

TEST_F(HttpClientTest, BrokenBodiesAreBodyFailures) {
    struct Case {
        const char* name;
        TestResponse response;
    };
    std::string body(100'000, 'b');
    // Each case still declares the full 100,000 bytes, so the client can tell that the body ended
    // early. With offset 0 no body byte arrives at all, yet the head did, which makes it a body
    // failure and not a request failure.
    const Case cases[] = {
        {"short body", TestResponse{.body = body, .fault = BodyFault::short_body, .fault_offset = 1000}},
        {"nothing after the head",
         TestResponse{.body = body, .fault = BodyFault::short_body, .fault_offset = 0}},
        {"connection reset",
         TestResponse{.body = body, .fault = BodyFault::drop_connection, .fault_offset = 1000}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        server.set_route("/file", test.response);
        auto response = client->get_body(server.url("/file"));
        EXPECT_EQ(response.result.outcome, HttpOutcome::body_failed);
        ASSERT_TRUE(response.result.head.has_value());
        EXPECT_EQ(response.result.head->status, 200);
        EXPECT_EQ(response.result.head->content_length, 100'000u);
        EXPECT_FALSE(response.result.error.empty());
        // Only an upper bound is checked, because after a reset, bytes already sent may never
        // reach the reader.
        EXPECT_LT(response.body.size(), body.size());
    }
}

TEST_F(HttpClientTest, FailuresBeforeAnyResponseAreRequestFailures) {
    std::string closed_url;
    {
        // The server lives only inside this block. Its address is kept, so the request below goes
        // to a port it no longer listens on.
        HttpTestServer gone;
        closed_url = gone.url("/file");
    }
    // After the closed port come an IPv6 bracket that is never closed, a port above 65535 and a
    // scheme other than HTTP. The last must be refused, not answered with the local file's
    // content.
    const std::string urls[] = {closed_url, "http://[127.0.0.1/file", "http://127.0.0.1:99999/file",
                                "file:///etc/hostname"};
    for (const auto& url : urls) {
        auto response = client->get_body(url);
        EXPECT_EQ(response.result.outcome, HttpOutcome::request_failed) << url;
        EXPECT_FALSE(response.result.head.has_value()) << url;
        EXPECT_FALSE(response.result.error.empty()) << url;
    }
}

TEST_F(HttpClientTest, EitherCallbackCanStopTheTransfer) {
    server.set_route("/file", TestResponse{.body = std::string(300'000, 'z')});
    auto at_head = record(*client, server.url("/file"), true);
    EXPECT_EQ(at_head.result.outcome, HttpOutcome::aborted);
    EXPECT_TRUE(at_head.body.empty());

    // A limit of 1 lets the body begin and then stops it at the first chunk.
    auto in_body = record(*client, server.url("/file"), false, 1);
    EXPECT_EQ(in_body.result.outcome, HttpOutcome::aborted);
    EXPECT_LT(in_body.body.size(), 300'000u);

    // The client stays usable after a stopped transfer.
    auto whole = record(*client, server.url("/file"));
    EXPECT_EQ(whole.result.outcome, HttpOutcome::completed);
    EXPECT_EQ(whole.body.size(), 300'000u);
}

TEST_F(HttpClientTest, SendsOnlyTheCallersHeaders) {
    server.set_route("/file", TestResponse{.body = "ok"});
    auto response = client->get_body(server.url("/file"), {{"X-Probe", "1"}, {"Cache-Control", "no-store"}});
    ASSERT_EQ(response.result.outcome, HttpOutcome::completed);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.push_back(name);
    // The whole list is compared, so a header added by the client itself, such as User-Agent or
    // Accept, would fail the test. Host is the one exception, as HTTP/1.1 requires it.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Probe", "Cache-Control"}));
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
    server.set_route("/a", TestResponse{.body = "first"});
    // An error status in the middle shows that a 404 does not cost the connection.
    server.set_route("/b", TestResponse{.status = 404, .body = "second"});
    server.set_route("/c", TestResponse{.body = std::string(100'000, 'c')});
    EXPECT_EQ(client->get_body(server.url("/a")).body, "first");
    EXPECT_EQ(client->get_body(server.url("/b")).body, "second");
    EXPECT_EQ(client->get_body(server.url("/c")).body.size(), 100'000u);
    EXPECT_EQ(client->get_body(server.url("/a")).body, "first");
    // Two requests for /a reached the server, so the single connection below comes from reuse and
    // not from a cached answer.
    EXPECT_EQ(server.request_count("/a"), 2u);
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, StalledBodyEndsAsBodyFailure) {
    // Options not named here keep their defaults.
    auto impatient = make_client({.connect_timeout = 5s, .stall_timeout = 1s});
    // The server would wait ten minutes; only the client's stall timeout can end this transfer.
    server.set_route(
        "/stall",
        TestResponse{
            .body = std::string(1000, 's'), .fault = BodyFault::stall, .fault_offset = 10, .delay = 10min});
    auto response = impatient->get_body(server.url("/stall"));
    EXPECT_EQ(response.result.outcome, HttpOutcome::body_failed);
    EXPECT_EQ(response.result.error, "no data received for 1 second");
    // Bytes received before the stall are still handed to the caller along with the failure.
    EXPECT_EQ(response.body, std::string(10, 's'));
}

TEST_F(HttpClientTest, SlowButSteadyBodyIsNotAStall) {
    auto impatient = make_client({.connect_timeout = 5s, .stall_timeout = 1s});
    // Three seconds in all, but never a full second without a byte.
    server.set_route(
        "/slow",
        TestResponse{.body = "0123456789", .fault = BodyFault::dribble, .delay = 300ms, .chunk_size = 1});
    auto recording = record(*impatient, server.url("/slow"));
    EXPECT_EQ(recording.result.outcome, HttpOutcome::completed) << recording.result.error;
    EXPECT_EQ(recording.body, "0123456789");
    // More than one chunk shows that data is passed on as it arrives. The exact number is left
    // open, since neighbouring pieces may be merged.
    EXPECT_GT(std::count(recording.events.begin(), recording.events.end(), "chunk"), 1);
}

TEST_F(HttpClientTest, StreamsLargeFilesFromDisk) {
    test_support::TempDir temp;
    std::string content;
    content.reserve(6'000'000);
    // Running numbers make a lost, repeated or swapped block change the content. The loop may
    // overshoot 6,000,000 by a few bytes, which is why the checks use content.size().
    for (std::size_t i = 0; content.size() < 6'000'000; ++i) content += std::to_string(i) + ",";
    test_support::write_file(temp / "archive.zip", content);
    server.set_route("/archive.zip", TestResponse{.body_file = temp / "archive.zip"});
    // The route was registered without the query, so this request also relies on the server
    // matching by path alone.
    auto response = client->get_body(server.url("/archive.zip?hash=abc"));
    EXPECT_EQ(response.result.outcome, HttpOutcome::completed);
    EXPECT_EQ(response.result.head->content_length, content.size());
    // A plain comparison inside EXPECT_TRUE keeps megabytes of content out of a failure message.
    EXPECT_TRUE(response.body == content);
}

TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
    constexpr int threads = 8;
    constexpr int requests_per_thread = 5;
    for (int t = 0; t < threads; ++t) {
        // Length and letter both depend on the thread: thread 3 expects 50,003 times 'd'. A body
        // delivered to the wrong thread is therefore noticed.
        server.set_route("/t" + std::to_string(t),
                         TestResponse{.body = std::string(50'000 + t, char('a' + t))});
    }
    // Each worker writes only its own slot, so no lock is needed.
    std::vector<int> good(threads, 0);
    {
        // The jthreads join when this block ends, so the counts are final before they are read
        // below.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < requests_per_thread; ++i) {
                    auto response = client->get_body(server.url("/t" + std::to_string(t)));
                    if (response.result.outcome == HttpOutcome::completed &&
                        response.body == std::string(50'000 + t, char('a' + t))) {
                        ++good[t];
                    }
                }
            });
        }
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(good[t], requests_per_thread) << "thread " << t;
    // Idle connections are reused: never more connections than requests running at the same time.
    EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(threads));
}

// The real clock, except that every wait of the limit lasts `hold`: longer than the idle notice.
class HoldingRateClock final : public RateClock {
  public:
    explicit HoldingRateClock(std::chrono::milliseconds hold) : hold_(hold) {}
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    // The requested duration is ignored, so even a tiny wait becomes a long one; the counter lets
    // the test prove that waiting took place.
    void sleep_for(std::chrono::nanoseconds) override {
        ++holds;
        std::this_thread::sleep_for(hold_);
    }
    std::atomic<int> holds{0};

  private:
    std::chrono::milliseconds hold_;
};

TEST_F(HttpClientTest, ALimitedTransferArrivesWholeAndItsWaitsAreNotIdleness) {
    const std::string body = test_support::random_bytes(600'000, 7);
    server.set_route("/file", TestResponse{.body = body});
    // The limit waits through this very object, so it is declared first and outlives both the
    // limit and the client. Its 600 ms hold exceeds the 500 ms idle notice set below, so a hold
    // mistaken for silence would be reported.
    HoldingRateClock clock(600ms);
    auto limit = std::make_shared<TransferRateLimit>(clock);
    limit->set_bytes_per_second(1'000'000);
    auto limited = make_client({.idle_notice = 500ms, .rate_limit = limit});
    int idle_reports = 0;
    // The scope is not passed to the client; it only has to be alive around the request.
    TransferIdleScope watch([&](auto) { ++idle_reports; });

    auto recording = record(*limited, server.url("/file"));

    EXPECT_EQ(recording.result.outcome, HttpOutcome::completed);
    EXPECT_TRUE(recording.body == body);
    // Just the body counts against the limit: the total equals its 600,000 bytes, with nothing
    // added for the head.
    EXPECT_EQ(limit->bytes_taken(), body.size());
    // Without at least one hold, the absence of idle reports would prove nothing.
    EXPECT_GT(clock.holds.load(), 0);
    EXPECT_EQ(idle_reports, 0);
}

TEST_F(HttpClientTest, ACancelEndsATransferTheLimitHoldsBack) {
    server.set_route("/file", TestResponse{.body = std::string(400'000, 'x')});
    auto limit = std::make_shared<TransferRateLimit>();
    // 1 KB/s: the first pieces alone would be held back for minutes.
    limit->set_bytes_per_second(1'000);
    auto limited = make_client({.rate_limit = limit});
    std::atomic<bool> cancel{false};
    // Must be in place before the transfer starts, as the client is not handed the flag directly.
    TransferCancelScope scope(cancel);
    std::size_t received = 0;
    auto result = limited->stream_get(
        server.url("/file"), {}, [](const HttpHead&) { return true; },
        [&](std::string_view chunk) {
            received += chunk.size();
            // The flag is set while the callback still returns true, so the abort can only come
            // from the cancel. Unhindered, 400,000 bytes at 1,000 per second would take about 400
            // seconds.
            cancel = true;
            return true;
        });
    EXPECT_EQ(result.outcome, HttpOutcome::aborted);
    EXPECT_LT(received, 400'000u);
}

TEST(StatusText, GivesCodeAndStandardReasonPhrase) {
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {304, "304 Not Modified"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {511, "511 Network Authentication Required"},
        {599, "599"},
        {0, "0"},
    };
    // Codes without a standard phrase, such as 599 and 0, must give the bare number with no
    // trailing space.
    for (const auto& [code, expected] : cases) EXPECT_EQ(status_text(code), expected);
}

}  // namespace
}  // namespace downloader
