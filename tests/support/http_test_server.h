// A loopback HTTP/1.1 server for tests: fixed routes, scripted faults, a request log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// What goes wrong while the body is sent. `fault_offset` bytes of the body go out before the fault.
enum class BodyFault {
    none,
    // The declared length is sent, then different bytes of that same length.
    wrong_body,
    // The full length is declared, `fault_offset` bytes are sent, then the connection is closed cleanly.
    short_body,
    // `fault_offset` bytes are sent, then the connection is reset.
    drop_connection,
    // No Content-Length: the body ends when the server closes the connection.
    no_content_length,
    // `fault_offset` bytes are sent, then nothing for `delay` (or until the server stops), then the rest.
    stall,
    // The body goes out in pieces of `chunk_size` bytes with `delay` before each piece after the first.
    dribble,
    // No Content-Length: the body, then filler bytes without end until the client hangs up or the server
    // stops.
    endless,
    // The body goes out `chunk_size` bytes at a time with `delay` between pieces, repeated without end (no
    // Content-Length): a slow drip that never stalls outright.
    endless_drip,
};

// How a route answers a "Range" request (one range, "bytes=A-B", "bytes=A-" or "bytes=-N"; a list of ranges
// gets the whole body, as object stores do). "If-Range" is honoured against the route's "ETag" or
// "Last-Modified" header: a value that matches neither gets the whole body.
enum class RangeMode {
    // 206 with the asked bytes and their Content-Range; 416 when none of the body is covered.
    serve,
    // 200 with the whole body, as a server without range support.
    ignore,
    // 206 with the asked bytes under a Content-Range that names the bytes one later.
    shifted_header,
    // 206 with the right Content-Range but the bytes one later than those asked for (one earlier for a range
    // that reaches the end).
    shifted_body,
    // As serve, and a list of ranges gets 206 with a multipart/byteranges body, one part per range in the
    // order asked, as nginx answers.
    multipart,
};

struct TestResponse {
    int status = 200;
    std::string body{};
    // Streamed from disk instead of `body` when set (for large archives).
    std::optional<std::filesystem::path> body_file{};
    // Sent besides Content-Length and Connection.
    std::vector<std::pair<std::string, std::string>> headers{};
    // The first `fail_first` requests of this route get 503 Service Unavailable instead.
    unsigned fail_first = 0;
    BodyFault fault = BodyFault::none;
    std::size_t fault_offset = 0;
    std::chrono::milliseconds delay{0};
    std::size_t chunk_size = 1;
    // Only for status 200; faults then apply to the part sent.
    RangeMode ranges = RangeMode::serve;
};

struct RecordedRequest {
    std::string method;
    // Path and query as sent ("/a/b?hash=x").
    std::string target;
    // In the order received, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;

    // Value of the first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // True for a request of a resource's last bytes ("Range: bytes=-N"), as a ZIP directory is fetched.
    bool asks_for_end() const;
};

// `requests` without those that ask for a resource's last bytes.
std::vector<RecordedRequest> without_end_requests(std::vector<RecordedRequest> requests);

// Listens on 127.0.0.1 on a free port from construction on; the destructor stops every connection,
// including stalled ones, and joins all threads. Unknown paths answer 404 Not Found.
class HttpTestServer {
  public:
    using Responder = std::function<TestResponse(const RecordedRequest& request)>;

    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // "http://127.0.0.1:<port>" (no trailing slash).
    std::string base_url() const;
    std::string url(std::string_view target) const { return base_url() + std::string(target); }
    int port() const { return port_; }

    // `target` is matched against the request's path and query first, then against its path alone.
    void set_route(std::string target, TestResponse response);
    // Computes the response for every request of `target`, on the connection's thread; the request is
    // already in the log when it runs.
    void set_responder(std::string target, Responder responder);

    std::vector<RecordedRequest> requests() const;
    // Requests whose path (query left out) equals `path`.
    std::size_t request_count(std::string_view path) const;
    // The same, leaving out requests for the resource's last bytes.
    std::size_t body_request_count(std::string_view path) const;
    std::size_t connections_accepted() const { return connections_accepted_.load(); }
    // Body bytes handed to the network so far, over every route and request.
    std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }

  private:
    struct Route {
        TestResponse response;
        Responder responder;
        unsigned served = 0;
    };

    void accept_loop();
    void serve_connection(int fd);
    // Answers one request; false when the connection must close afterwards.
    bool respond(int fd, const RecordedRequest& request);
    bool respond_multipart(int fd, const RecordedRequest& request, const TestResponse& response,
                           std::string_view ranges, std::uint64_t size);
    TestResponse pick_response(const RecordedRequest& request);
    bool send_all(int fd, std::string_view data);
    bool send_body(int fd, const TestResponse& response, const std::string& body);
    // Waits up to `duration`; false when the server is stopping.
    bool pause(std::chrono::milliseconds duration);
    void forget_connection(int fd);

    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_accepted_{0};
    std::atomic<std::uint64_t> body_bytes_sent_{0};

    mutable std::mutex mutex_;
    std::condition_variable stop_signal_;
    std::map<std::string, Route, std::less<>> routes_;
    std::vector<RecordedRequest> log_;
    std::set<int> open_connections_;
    std::vector<std::thread> connection_threads_;
    std::thread accept_thread_;
};

}  // namespace test_support
