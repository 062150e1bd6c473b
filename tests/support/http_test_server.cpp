// Loopback HTTP/1.1 server: one thread accepts, one thread per connection answers requests in turn.
#include "http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "temp_dir.h"

namespace test_support {
namespace {

// Serves scripted answers over real loopback sockets so that tests can see how a client copes with
// ranges, failures and broken bodies. The accept thread starts one thread per connection; that
// thread parses a request, logs it, lets pick_response choose the answer and has respond send it,
// again and again until respond returns false or the connection is not to be kept. That false is
// also how body faults end a connection. Routes, the request log and the open descriptors are
// guarded by mutex_, while the destructor stops everything through stopping_, a condition
// variable, a pipe and socket shutdown.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // can be; hence the casts.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

const char* reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 416:
            return "Range Not Satisfiable";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// HTTP forbids a body for these answers.
bool bodyless(int status) {
    return status < 200 || status == 204 || status == 304;
}

// One "bytes=A-B", "bytes=A-" or "bytes=-N" range of a body of `size` bytes, as [begin, end); empty when the
// header is not one such range (lists included), and begin == end when no byte of the body is covered.
std::optional<std::pair<std::uint64_t, std::uint64_t>> requested_range(std::string_view value,
                                                                       std::uint64_t size) {
    // A nullopt makes respond send the full body with 200, as if no range had been asked for.
    if (!value.starts_with("bytes=") || value.find(',') != std::string_view::npos) return std::nullopt;
    value.remove_prefix(6);
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        std::uint64_t parsed = 0;
        if (text.empty()) return std::nullopt;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // from_chars stops at the first character that is no digit, so "5x" parses as 5 with text
        // left over and is refused.
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return parsed;
    };
    auto first = number(value.substr(0, dash));
    auto last = number(value.substr(dash + 1));
    if (!first) {
        if (!last) return std::nullopt;
        // The number counts back from the end: "bytes=-3" of 10 bytes gives [7, 10), and
        // "bytes=-50" is capped to [0, 10).
        return std::pair{size - std::min(*last, size), size};
    }
    if (last && *last < *first) return std::nullopt;
    // Starting at or past the end covers nothing: "bytes=10-" of 10 bytes gives [10, 10), which
    // respond answers with 416.
    if (*first >= size) return std::pair{size, size};
    // The header's last byte is inclusive: "bytes=2-5" of 10 bytes becomes [2, 6), and
    // "bytes=2-50" stops at 10.
    std::uint64_t end = last ? std::min(*last + 1, size) : size;
    return std::pair{*first, end};
}

constexpr std::size_t max_request_head = 64 * 1024;
constexpr std::size_t file_piece = 64 * 1024;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [header_name, value] : headers) {
        if (equals_ignoring_case(header_name, name)) return value;
    }
    return std::nullopt;
}

HttpTestServer::HttpTestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
    int reuse = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname below
    // reads back which one.
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("test server: bind/listen on 127.0.0.1 failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("test server: pipe failed");
    }
    // Started last: the loop needs the socket and the pipe, and a throw after this point would
    // destroy a running std::thread member, which ends the process.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    {
        std::lock_guard guard(mutex_);
        // Set under the mutex so that a thread in pause either sees it in its check or is already
        // waiting for the notify.
        stopping_ = true;
    }
    stop_signal_.notify_all();
    char wake = 1;
    // The accept thread sleeps in poll without a timeout; this byte makes the pipe readable and so
    // wakes it.
    [[maybe_unused]] auto written = ::write(wake_pipe_[1], &wake, 1);
    // Joined before the connections are touched, so no descriptor or thread can be added during
    // the two loops below.
    accept_thread_.join();
    {
        // Wakes connection threads blocked in recv or send.
        std::lock_guard guard(mutex_);
        for (int fd : open_connections_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because each thread needs mutex_ in forget_connection before it can
    // end.
    for (auto& thread : connection_threads_) thread.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string HttpTestServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpTestServer::set_route(std::string target, TestResponse response) {
    std::lock_guard guard(mutex_);
    // Replacing a route also restarts its served count, so fail_first applies afresh.
    routes_[std::move(target)] = Route{std::move(response), nullptr, 0};
}

void HttpTestServer::set_responder(std::string target, Responder responder) {
    std::lock_guard guard(mutex_);
    routes_[std::move(target)] = Route{TestResponse{}, std::move(responder), 0};
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard guard(mutex_);
    return log_;
}

bool RecordedRequest::asks_for_end() const {
    auto range = header("Range");
    return range && range->starts_with("bytes=-");
}

std::vector<RecordedRequest> without_end_requests(std::vector<RecordedRequest> requests) {
    std::erase_if(requests, [](const RecordedRequest& request) { return request.asks_for_end(); });
    return requests;
}

std::size_t HttpTestServer::body_request_count(std::string_view path) const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(log_, [&](const RecordedRequest& request) {
        return path_of(request.target) == path && !request.asks_for_end();
    }));
}

std::size_t HttpTestServer::request_count(std::string_view path) const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(
        log_, [&](const RecordedRequest& request) { return path_of(request.target) == path; }));
}

void HttpTestServer::accept_loop() {
    while (!stopping_) {
        pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0 || stopping_) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard guard(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Heads and bodies go out in separate sends; without this, delayed acknowledgements slow every
        // answer.
        int no_delay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
        ++connections_accepted_;
        // The connection is registered before its thread starts, so forget_connection finds the
        // descriptor to erase and the destructor can reach it to wake the thread.
        open_connections_.insert(fd);
        connection_threads_.emplace_back([this, fd] { serve_connection(fd); });
    }
}

void HttpTestServer::forget_connection(int fd) {
    // Erase and close share the lock: were the descriptor closed first, the kernel could reuse its
    // number while the destructor still had it listed for shutdown.
    std::lock_guard guard(mutex_);
    open_connections_.erase(fd);
    ::close(fd);
}

void HttpTestServer::serve_connection(int fd) {
    std::string buffer;
    char piece[16 * 1024];
    while (!stopping_) {
        std::size_t head_end;
        // The buffer is searched before reading, since the last read may already have brought the
        // next request along.
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > max_request_head) return forget_connection(fd);
            ssize_t received = ::recv(fd, piece, sizeof piece, 0);
            if (received <= 0) return forget_connection(fd);
            buffer.append(piece, static_cast<std::size_t>(received));
        }
        std::string_view head(buffer.data(), head_end);
        RecordedRequest request;
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        auto first_space = request_line.find(' ');
        auto second_space = request_line.find(' ', first_space + 1);
        // With no first space, the second search starts at npos + 1, which is 0, and finds nothing
        // either, so one test covers both.
        if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
            return forget_connection(fd);
        }
        request.method = request_line.substr(0, first_space);
        request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
        std::string_view version = request_line.substr(second_space + 1);
        std::size_t position = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (position < head.size()) {
            auto end = head.find("\r\n", position);
            if (end == std::string_view::npos) end = head.size();
            std::string_view line = head.substr(position, end - position);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                request.headers.emplace_back(std::string(line.substr(0, colon)),
                                             std::string(trim(line.substr(colon + 1))));
            }
            position = end + 2;
        }
        buffer.erase(0, head_end + 4);

        // A request body is read and dropped.
        std::size_t body_length = 0;
        if (auto declared = request.header("Content-Length")) {
            // A value that does not start with a number leaves body_length at 0, so no body is
            // read.
            std::from_chars(declared->data(), declared->data() + declared->size(), body_length);
        }
        while (buffer.size() < body_length) {
            ssize_t received = ::recv(fd, piece, sizeof piece, 0);
            if (received <= 0) return forget_connection(fd);
            buffer.append(piece, static_cast<std::size_t>(received));
        }
        buffer.erase(0, body_length);

        bool keep_alive = version == "HTTP/1.1";
        if (auto connection = request.header("Connection");
            connection && equals_ignoring_case(*connection, "close")) {
            keep_alive = false;
        }
        {
            std::lock_guard guard(mutex_);
            // Logged before answering, so a test that has its answer also finds the request in the
            // log, and a responder sees the request it is serving.
            log_.push_back(request);
        }
        if (!respond(fd, request) || !keep_alive) break;
    }
    forget_connection(fd);
}

TestResponse HttpTestServer::pick_response(const RecordedRequest& request) {
    Responder responder;
    TestResponse response;
    unsigned served = 0;
    {
        std::lock_guard guard(mutex_);
        auto route = routes_.find(request.target);
        // A route set with its query string wins; otherwise one for the bare path answers any
        // query.
        if (route == routes_.end()) route = routes_.find(path_of(request.target));
        if (route == routes_.end()) return TestResponse{.status = 404, .body = "not found"};
        Route& chosen = route->second;
        // Counts from 0 per route: with fail_first 2, requests 0 and 1 get 503 and the third gets
        // the real answer.
        served = chosen.served++;
        if (chosen.responder) {
            // Copied so that it can be called after unlocking, even if set_route replaces the
            // route meanwhile.
            responder = chosen.responder;
        } else {
            response = chosen.response;
        }
    }
    // Outside the lock, so a responder may look at the server (its request log, for one).
    if (responder) response = responder(request);
    if (served < response.fail_first) return TestResponse{.status = 503, .body = "unavailable"};
    return response;
}

bool HttpTestServer::send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE.
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool HttpTestServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // Wakes early on shutdown; the result is true only if the server is still running, so callers
    // give up on false.
    stop_signal_.wait_for(lock, duration, [this] { return stopping_.load(); });
    return !stopping_;
}

bool HttpTestServer::respond_multipart(int fd, const RecordedRequest& request, const TestResponse& response,
                                       std::string_view ranges, std::uint64_t size) {
    std::string whole = response.body;
    if (response.body_file) whole = read_file(*response.body_file);
    bool validator_matches = true;
    if (auto guard = request.header("If-Range")) {
        validator_matches = false;
        for (const auto& [name, value] : response.headers) {
            if ((equals_ignoring_case(name, "ETag") || equals_ignoring_case(name, "Last-Modified")) &&
                value == *guard)
                validator_matches = true;
        }
    }
    constexpr std::string_view boundary = "QVTESTBOUNDARY";
    std::string body;
    std::uint64_t sent = 0;
    ranges.remove_prefix(std::min<std::size_t>(ranges.size(), 6));
    while (validator_matches && !ranges.empty()) {
        const auto comma = ranges.find(',');
        auto wanted = requested_range("bytes=" + std::string(ranges.substr(0, comma)), size);
        ranges = comma == std::string_view::npos ? std::string_view() : ranges.substr(comma + 1);
        // A range that does not parse or covers no byte is left out while the others are still
        // sent.
        if (!wanted || wanted->first == wanted->second) continue;
        // For "bytes=0-1,4-" and 6 bytes, the parts are labelled 0-1/6 and 4-5/6; the half-open
        // end is turned back into an inclusive one.
        body += "\r\n--" + std::string(boundary) + "\r\nContent-Type: application/octet-stream\r\n" +
                "Content-Range: bytes " + std::to_string(wanted->first) + "-" +
                std::to_string(wanted->second - 1) + "/" + std::to_string(size) + "\r\n\r\n";
        body += whole.substr(static_cast<std::size_t>(wanted->first),
                             static_cast<std::size_t>(wanted->second - wanted->first));
        // Only payload is counted, not boundaries or part headers: 4 bytes in that example.
        sent += wanted->second - wanted->first;
    }
    std::string head;
    if (!validator_matches) {
        head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n";
        body = whole;
        sent = whole.size();
    } else {
        body += "\r\n--" + std::string(boundary) + "--\r\n";
        head = "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" +
               std::string(boundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!send_all(fd, head) || !send_all(fd, body)) return false;
    body_bytes_sent_ += sent;
    return true;
}

// Works out status, range and headers, sends the head, then plays out the fault on the body. True
// means the connection may carry another request; false makes serve_connection close it.
bool HttpTestServer::respond(int fd, const RecordedRequest& request) {
    TestResponse response = pick_response(request);
    std::uint64_t size = 0;
    std::ifstream file;
    if (response.body_file) {
        file.open(*response.body_file, std::ios::binary);
        std::error_code ignored;
        size = std::filesystem::file_size(*response.body_file, ignored);
        // file_size reports an error as the largest value of its type, so a file that did not open
        // is given size 0.
        if (!file) size = 0;
    } else {
        size = response.body.size();
    }
    if (bodyless(response.status)) size = 0;

    // The part of the body that goes out: [base, base + size) of the whole.
    std::uint64_t base = 0;
    std::string content_range;
    int status = response.status;
    auto range_header = request.header("Range");
    if (range_header && status == 200 && response.ranges == RangeMode::multipart &&
        range_header->find(',') != std::string::npos) {
        return respond_multipart(fd, request, response, *range_header, size);
    }
    if (range_header && status == 200 && response.ranges != RangeMode::ignore) {
        bool validator_matches = true;
        if (auto guard = request.header("If-Range")) {
            validator_matches = false;
            for (const auto& [name, value] : response.headers) {
                if ((equals_ignoring_case(name, "ETag") || equals_ignoring_case(name, "Last-Modified")) &&
                    value == *guard)
                    validator_matches = true;
            }
        }
        auto wanted = validator_matches ? requested_range(*range_header, size) : std::nullopt;
        if (wanted && wanted->first == wanted->second) {
            status = 416;
            content_range = "bytes */" + std::to_string(size);
            size = 0;
        } else if (wanted) {
            status = 206;
            std::uint64_t total = size;
            base = wanted->first;
            size = wanted->second - wanted->first;
            // The shifted modes make header and bytes disagree by one. For "bytes=2-5" of 10
            // bytes, shifted_header names 3-6 but sends 2-5, and shifted_body names 2-5 but sends
            // 3-6. A part that reaches the end moves back instead: 6-9 sends 5-8.
            std::uint64_t named = base;
            if (response.ranges == RangeMode::shifted_header) ++named;
            if (response.ranges == RangeMode::shifted_body) base = base + size < total ? base + 1 : base - 1;
            content_range = "bytes " + std::to_string(named) + "-" + std::to_string(named + size - 1) + "/" +
                            std::to_string(total);
        }
    }

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    const bool endless = response.fault == BodyFault::endless || response.fault == BodyFault::endless_drip;
    if (response.fault == BodyFault::no_content_length || endless) {
        // Without a length, only the closing of the connection tells the client that the body is
        // over, so these faults all return false below.
        head += "Connection: close\r\n";
    } else if (status != 204 && status >= 200) {
        head += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!send_all(fd, head)) return false;

    // Bytes [begin, end) of the part, changed when the fault asks for a wrong body.
    auto send_range = [&](std::uint64_t begin, std::uint64_t end) {
        std::string piece;
        begin += base;
        end += base;
        while (begin < end) {
            std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, file_piece));
            if (response.body_file) {
                piece.resize(count);
                file.clear();
                file.seekg(static_cast<std::streamoff>(begin));
                if (!file.read(piece.data(), static_cast<std::streamsize>(count))) return false;
            } else {
                piece = response.body.substr(static_cast<std::size_t>(begin), count);
            }
            if (response.fault == BodyFault::wrong_body) {
                // Inverting every bit keeps the length right while no byte matches: 0x61 becomes
                // 0x9E.
                for (char& byte : piece) byte = static_cast<char>(~static_cast<unsigned char>(byte));
            }
            if (!send_all(fd, piece)) return false;
            body_bytes_sent_ += count;
            begin += count;
        }
        return true;
    };

    // A fault offset beyond the body means the whole body: 1000 with 300 bytes cuts at 300.
    std::uint64_t cut = std::min<std::uint64_t>(response.fault_offset, size);
    switch (response.fault) {
        case BodyFault::none:
        case BodyFault::wrong_body:
            return send_range(0, size);
        case BodyFault::no_content_length:
            send_range(0, size);
            return false;
        case BodyFault::short_body:
            // The head has promised size bytes, so closing after cut leaves the client short.
            send_range(0, cut);
            return false;
        case BodyFault::drop_connection: {
            send_range(0, cut);
            // Closing with a zero linger time resets the connection instead of ending it cleanly.
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            // The reset takes effect when serve_connection closes the descriptor after this false.
            return false;
        }
        case BodyFault::stall:
            if (!send_range(0, cut)) return false;
            if (!pause(response.delay)) return false;
            return send_range(cut, size);
        case BodyFault::endless: {
            if (!send_range(0, size)) return false;
            const std::string filler(file_piece, 'j');
            // The filler follows a full body and ends when the client leaves or the server stops;
            // it is not added to body_bytes_sent_.
            while (!stopping_.load() && send_all(fd, filler)) {
            }
            return false;
        }
        case BodyFault::endless_drip: {
            // At least one byte per round: an empty send would succeed without touching the
            // socket, and a client that left would go unnoticed.
            const std::string piece(std::max<std::size_t>(response.chunk_size, 1), 'd');
            while (send_all(fd, piece) && pause(response.delay)) {
            }
            return false;
        }
        case BodyFault::dribble: {
            // A step of 0 would never advance. With 5 bytes and chunk_size 2, the pieces are [0,
            // 2), [2, 4) and [4, 5), with a pause before all but the first.
            std::uint64_t step = std::max<std::size_t>(response.chunk_size, 1);
            for (std::uint64_t begin = 0; begin < size; begin += step) {
                if (begin > 0 && !pause(response.delay)) return false;
                if (!send_range(begin, std::min(size, begin + step))) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace test_support
