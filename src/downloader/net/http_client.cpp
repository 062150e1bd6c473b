// HTTP GET on libcurl: a pool of easy handles sharing DNS and TLS sessions, heads reported before bodies.
#include "downloader/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>

#include "downloader/net/transfer_cancel.h"
#include "downloader/net/transfer_idle.h"

namespace downloader {
namespace {

using Clock = std::chrono::steady_clock;

// Idle connections are kept per easy handle (each handle's own connection cache), and at most this many
// idle handles are kept. A handle runs one transfer at a time, so it holds at most one open connection
// per host; the pool therefore keeps at most 10 idle connections per host. Sharing one connection cache
// through CURL_LOCK_DATA_CONNECT would be simpler, but libcurl does not support that across threads.
constexpr std::size_t max_idle_handles = 10;
// Hosts whose connections one handle keeps (client CDN, HD map CDN, a redirect target or two).
constexpr long connections_per_handle = 4;
constexpr long max_redirects = 5;
// Bodies are received in pieces of up to this size: on a fast link a large archive then takes a few thousand
// reads and handler calls instead of tens of thousands (libcurl's default is 16 KiB).
constexpr long receive_buffer_size = 512 * 1024;
// Under a speed limit a piece is about a tenth of a second's worth, so a limited transfer moves in small
// steps instead of waiting seconds after each large piece (libcurl's smallest buffer is 1 KiB; 16 KiB is its
// default).
constexpr long limited_buffer_floor = 16 * 1024;

long buffer_size_for(const TransferRateLimit* limit) {
    const std::uint64_t rate = limit != nullptr ? limit->bytes_per_second() : 0;
    if (rate == 0) return receive_buffer_size;
    return static_cast<long>(std::clamp<std::uint64_t>(rate / 10, limited_buffer_floor, receive_buffer_size));
}

std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

// Scheme, host and port of a URL, to hand a request the handle that last talked to the same server.
std::string origin_of(const char* url) {
    std::string origin;
    if (url == nullptr) return origin;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return origin;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = std::string(scheme) + "://" + host + ":" + port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(parsed);
    return origin;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::string describe_duration(std::chrono::milliseconds duration) {
    if (duration.count() == 1000) return "1 second";
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " seconds";
    return std::to_string(duration.count()) + " ms";
}

// libcurl's own text for a malformed URL names no cause; its URL parser does.
std::string describe_bad_url(const std::string& url) {
    std::string description = "invalid URL";
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return description;
    CURLUcode code =
        curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) description += std::string(": ") + curl_url_strerror(code);
    curl_url_cleanup(parsed);
    return description + " `" + url + "`";
}

// A head known only by its status (the body started without a head line libcurl handed over).
HttpHead head_with_status(long status) {
    HttpHead head;
    head.status = status;
    return head;
}

// State of one transfer, seen by the libcurl callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const HttpClient::HeadHandler* on_head = nullptr;
    const HttpClient::ChunkHandler* on_chunk = nullptr;
    std::chrono::milliseconds stall_timeout{};
    std::chrono::milliseconds idle_notice{};
    TransferRateLimit* rate_limit = nullptr;
    Clock::time_point last_byte;

    // The response head being read; redirects and interim (1xx) responses pass through here too.
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> content_range;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> content_type;
    bool chunked = false;
    bool has_location = false;

    std::optional<HttpHead> head;
    bool aborted = false;
    bool stalled = false;

    bool report_head(HttpHead final_head) {
        head = final_head;
        try {
            if ((*on_head)(*head)) return true;
        } catch (const std::exception&) {
        }
        aborted = true;
        return false;
    }

    // libcurl follows a 3xx answer that names a Location, so such a head is not the final one.
    bool is_final_head() const {
        if (status < 200) return false;
        return !(status >= 300 && status < 400 && has_location);
    }

    void start_head(std::string_view status_line) {
        status = 0;
        content_length.reset();
        content_range.reset();
        etag.reset();
        last_modified.reset();
        content_type.reset();
        chunked = false;
        has_location = false;
        auto space = status_line.find(' ');
        if (space == std::string_view::npos) return;
        auto code = status_line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), status);
    }

    void read_field(std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        auto name = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (equals_ignoring_case(name, "content-length")) {
            std::uint64_t length = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (error == std::errc() && end == value.data() + value.size() && !value.empty())
                content_length = length;
        } else if (equals_ignoring_case(name, "transfer-encoding")) {
            std::string lowered(value);
            std::ranges::transform(lowered, lowered.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lowered.find("chunked") != std::string::npos) chunked = true;
        } else if (equals_ignoring_case(name, "location")) {
            has_location = !value.empty();
        } else if (equals_ignoring_case(name, "content-range")) {
            content_range = std::string(value);
        } else if (equals_ignoring_case(name, "etag")) {
            etag = std::string(value);
        } else if (equals_ignoring_case(name, "last-modified")) {
            last_modified = std::string(value);
        } else if (equals_ignoring_case(name, "content-type")) {
            content_type = std::string(value);
        }
    }
};

size_t on_header_line(char* buffer, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    size_t length = size * count;
    transfer.last_byte = Clock::now();
    // Lines after the final head are trailers.
    if (transfer.head) return length;
    std::string_view line = trim(std::string_view(buffer, length));
    if (line.empty()) {
        if (!transfer.is_final_head()) return length;
        HttpHead head{transfer.status,        transfer.chunked ? std::nullopt : transfer.content_length,
                      transfer.content_range, transfer.etag,
                      transfer.last_modified, transfer.content_type};
        return transfer.report_head(head) ? length : 0;
    }
    if (line.starts_with("HTTP/")) {
        transfer.start_head(line);
    } else {
        transfer.read_field(line);
    }
    return length;
}

size_t on_body_bytes(char* buffer, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    size_t length = size * count;
    transfer.last_byte = Clock::now();
    if (!transfer.head) {
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (!transfer.report_head(head_with_status(status))) return CURL_WRITEFUNC_ERROR;
    }
    if (transfer_cancel_requested()) {
        transfer.aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    bool accepted = false;
    try {
        accepted = (*transfer.on_chunk)(std::string_view(buffer, length));
    } catch (const std::exception&) {
    }
    if (accepted && transfer.rate_limit != nullptr) {
        // Reading nothing while the limit holds this transfer back is what slows the sender down.
        accepted = transfer.rate_limit->take(length, [] { return !transfer_cancel_requested(); });
        transfer.last_byte = Clock::now();
    }
    if (accepted) return length;
    transfer.aborted = true;
    return CURL_WRITEFUNC_ERROR;
}

// libcurl calls this about once a second even while nothing arrives, which makes it the stall watchdog.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    // A cancel stops the transfer at once, whether bytes are arriving or not.
    if (transfer_cancel_requested()) {
        transfer.aborted = true;
        return 1;
    }
    const auto idle = Clock::now() - transfer.last_byte;
    if (idle >= transfer.idle_notice) report_transfer_idle(idle);
    if (idle < transfer.stall_timeout) return 0;
    transfer.stalled = true;
    return 1;
}

bool valid_header(const HttpHeader& header) {
    if (header.name.empty()) return false;
    if (header.name.find_first_of(":\r\n \t") != std::string::npos) return false;
    return header.value.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

struct HttpClient::Pool {
    struct IdleHandle {
        CURL* handle;
        std::string origin;
    };

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex idle_mutex;
    // Most recently returned last.
    std::vector<IdleHandle> idle;

    ~Pool() {
        for (auto& entry : idle) curl_easy_cleanup(entry.handle);
        if (share != nullptr) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        auto& pool = *static_cast<Pool*>(user);
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) pool.share_locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        auto& pool = *static_cast<Pool*>(user);
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) pool.share_locks[data].unlock();
    }

    // The idle handle that last talked to `origin`, else the most recently used one, else a new one.
    CURL* take(const std::string& origin) {
        {
            std::lock_guard guard(idle_mutex);
            if (!idle.empty()) {
                auto found = std::find_if(idle.rbegin(), idle.rend(),
                                          [&](const IdleHandle& entry) { return entry.origin == origin; });
                auto chosen = found != idle.rend() ? std::prev(found.base()) : std::prev(idle.end());
                CURL* handle = chosen->handle;
                idle.erase(chosen);
                return handle;
            }
        }
        CURL* handle = curl_easy_init();
        if (handle == nullptr) return nullptr;
        curl_easy_setopt(handle, CURLOPT_SHARE, share);
        curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, connections_per_handle);
        return handle;
    }

    void give_back(CURL* handle, std::string origin) {
        CURL* evicted = nullptr;
        {
            std::lock_guard guard(idle_mutex);
            idle.push_back({handle, std::move(origin)});
            if (idle.size() > max_idle_handles) {
                evicted = idle.front().handle;
                idle.erase(idle.begin());
            }
        }
        // Closing connections (TLS goodbyes) happens outside the lock.
        if (evicted != nullptr) curl_easy_cleanup(evicted);
    }
};

runtime::Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_init_result != CURLE_OK) {
        return runtime::fail(std::string("HTTP library initialisation failed: ") +
                             curl_easy_strerror(global_init_result));
    }
    auto pool = std::make_unique<Pool>();
    pool->share = curl_share_init();
    if (pool->share == nullptr) return runtime::fail("HTTP library initialisation failed: no share object");
    curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
    curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(pool)));
}

HttpClient::HttpClient(HttpClientOptions options, std::unique_ptr<Pool> pool)
    : options_(options), pool_(std::move(pool)) {}

HttpClient::~HttpClient() = default;

HttpStreamResult HttpClient::stream_get(std::string_view url, const std::vector<HttpHeader>& headers,
                                        const HeadHandler& on_head, const ChunkHandler& on_chunk) {
    return perform(url, headers, on_head, on_chunk, std::nullopt);
}

HttpStreamResult HttpClient::perform(std::string_view url, const std::vector<HttpHeader>& headers,
                                     const HeadHandler& on_head, const ChunkHandler& on_chunk,
                                     std::optional<std::chrono::milliseconds> deadline) {
    HttpStreamResult result;
    std::string url_text(url);

    curl_slist* header_list = nullptr;
    bool caller_sets_accept = false;
    for (const auto& header : headers) {
        if (!valid_header(header)) {
            curl_slist_free_all(header_list);
            result.outcome = HttpOutcome::request_failed;
            result.error = "invalid request header `" + header.name + "`";
            return result;
        }
        if (equals_ignoring_case(header.name, "accept")) caller_sets_accept = true;
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        header_list = curl_slist_append(header_list, line.c_str());
    }
    // libcurl adds "Accept: */*" by itself; the request carries only the caller's headers.
    if (!caller_sets_accept) header_list = curl_slist_append(header_list, "Accept:");

    CURL* handle = pool_->take(origin_of(url_text.c_str()));
    if (handle == nullptr) {
        curl_slist_free_all(header_list);
        result.outcome = HttpOutcome::request_failed;
        result.error = "cannot create a transfer handle";
        return result;
    }

    Transfer transfer;
    transfer.handle = handle;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    transfer.stall_timeout = options_.stall_timeout;
    transfer.idle_notice = options_.idle_notice;
    transfer.rate_limit = options_.rate_limit.get();
    transfer.last_byte = Clock::now();
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Every option is set on every request, so nothing of an earlier request carries over.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     deadline ? static_cast<long>(std::max<std::int64_t>(deadline->count(), 1)) : 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed_limit));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_window.count()));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_bytes);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, buffer_size_for(options_.rate_limit.get()));
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = curl_easy_perform(handle);
    // The deadline, the low-speed bound and the connect time-out all end a transfer as a time-out; libcurl's
    // own text tells which (its clock and ours may disagree by a moment at the deadline).
    const bool past_deadline = deadline && std::string_view(error_buffer).starts_with("Operation timed out");

    if (transfer.aborted) {
        result.outcome = HttpOutcome::aborted;
    } else if (code == CURLE_OK) {
        if (!transfer.head) {
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            transfer.report_head(head_with_status(status));
        }
        result.outcome = transfer.aborted ? HttpOutcome::aborted : HttpOutcome::completed;
    } else {
        result.outcome = transfer.head ? HttpOutcome::body_failed : HttpOutcome::request_failed;
        if (transfer.stalled) {
            result.error = "no data received for " + describe_duration(transfer.stall_timeout);
        } else if (code == CURLE_OPERATION_TIMEDOUT && past_deadline) {
            result.error = "no complete document within " + describe_duration(*deadline);
        } else if (code == CURLE_OPERATION_TIMEDOUT && options_.low_speed_limit > 0) {
            result.error = "transfer slower than " + std::to_string(options_.low_speed_limit) +
                           " bytes per second for " +
                           describe_duration(std::chrono::duration_cast<std::chrono::milliseconds>(
                               options_.low_speed_window));
        } else if (code == CURLE_URL_MALFORMAT) {
            result.error = describe_bad_url(url_text);
        } else if (error_buffer[0] != '\0') {
            result.error = error_buffer;
        } else {
            result.error = curl_easy_strerror(code);
        }
    }
    result.head = transfer.head;

    char* effective_url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective_url);
    std::string origin = origin_of(effective_url);
    // Nothing on the handle may point at this call's stack or header list once it is idle.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    curl_slist_free_all(header_list);
    pool_->give_back(handle, std::move(origin));
    return result;
}

HttpBodyResult HttpClient::get_body(std::string_view url, const std::vector<HttpHeader>& headers) {
    HttpBodyResult response;
    response.result = stream_get(
        url, headers,
        [&](const HttpHead& head) {
            // The declared length only sizes the first allocation; a wrong one must not cost gigabytes.
            constexpr std::uint64_t max_reserve = 16 * 1024 * 1024;
            if (head.content_length) {
                response.body.reserve(static_cast<std::size_t>(std::min(*head.content_length, max_reserve)));
            }
            return true;
        },
        [&](std::string_view chunk) {
            response.body.append(chunk);
            return true;
        });
    return response;
}

HttpBodyResult HttpClient::get_document(std::string_view url, const std::vector<HttpHeader>& headers) {
    HttpBodyResult response;
    const std::uint64_t limit = options_.document_limit;
    bool too_large = false;
    response.result = perform(
        url, headers,
        [&](const HttpHead& head) {
            if (head.content_length && *head.content_length > limit) {
                too_large = true;
                return false;
            }
            // The declared length sizes the one allocation, within the document limit (a length above it was
            // refused just above), so a large document is not held in a buffer grown to twice its size.
            if (head.content_length) response.body.reserve(static_cast<std::size_t>(*head.content_length));
            return true;
        },
        [&](std::string_view chunk) {
            if (chunk.size() > limit - response.body.size()) {
                too_large = true;
                return false;
            }
            response.body.append(chunk);
            return true;
        },
        options_.document_deadline);
    if (too_large) {
        response.body.clear();
        response.body.shrink_to_fit();
        response.result.outcome = HttpOutcome::body_failed;
        response.result.error = "document larger than " + std::to_string(limit) + " bytes";
    } else if (response.body.capacity() - response.body.size() > response.body.size() / 8) {
        // Sent without its length (or with a wrong one): a document kept for the whole run gives back what
        // the buffer's growth left over.
        response.body.shrink_to_fit();
    }
    return response;
}

std::string status_text(long code) {
    struct Phrase {
        long code;
        const char* text;
    };
    static constexpr Phrase phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& phrase : phrases) {
        if (phrase.code == code) return std::to_string(code) + " " + phrase.text;
    }
    return std::to_string(code);
}

}  // namespace downloader
