// The HTTP client every download uses: streamed GET requests over reused connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/net/rate_limit.h"
#include "runtime/result.h"

namespace downloader {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Status line and declared length of the final response (after redirects).
struct HttpHead {
    long status = 0;
    // From "Content-Length"; absent when the response does not declare one (or is chunked).
    std::optional<std::uint64_t> content_length;
    // The raw values of "Content-Range", "ETag" and "Last-Modified", when sent.
    std::optional<std::string> content_range;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    // The raw "Content-Type", when sent (a multipart answer names its boundary there).
    std::optional<std::string> content_type;
};

enum class HttpOutcome {
    completed,
    // Nothing of the final response arrived: connect or send failed, bad URL, too many redirects.
    request_failed,
    // The head arrived but the body broke off: dropped connection, short body, stall.
    body_failed,
    // A caller's callback asked to stop, or the thread's cancel flag was raised (transfer_cancel.h).
    aborted,
};

struct HttpStreamResult {
    HttpOutcome outcome = HttpOutcome::completed;
    // Set once the final response head has arrived.
    std::optional<HttpHead> head;
    // What went wrong, for request_failed and body_failed.
    std::string error;
};

struct HttpBodyResult {
    HttpStreamResult result;
    std::string body;
};

// A transfer slower than this many bytes per second over the whole window ends: a server that drips a byte
// now and then never stalls outright, yet would hold a download for ever.
inline constexpr std::uint32_t kLowSpeedLimit = 1024;
inline constexpr std::chrono::seconds kLowSpeedWindow{60};
// Documents read whole into memory (the client manifest, the HD map manifest): real ones are a few megabytes.
inline constexpr std::uint64_t kDocumentLimit = 64ull * 1024 * 1024;
// A document must have arrived whole within this time, however it trickles.
inline constexpr std::chrono::milliseconds kDocumentDeadline{std::chrono::minutes(5)};

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // A transfer that receives no byte for this long ends as a transport error.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
    // From this long without a byte on, the thread's idle watcher hears of it (transfer_idle.h), so that a
    // download can say it waits for the server long before the transfer gives up.
    std::chrono::milliseconds idle_notice{std::chrono::seconds(5)};
    // Below `low_speed_limit` bytes per second for `low_speed_window`: "transfer slower than … for …".
    std::uint32_t low_speed_limit = kLowSpeedLimit;
    std::chrono::seconds low_speed_window = kLowSpeedWindow;
    // get_document: "document larger than … bytes" past `document_limit`, "no complete document within …"
    // past `document_deadline`.
    std::uint64_t document_limit = kDocumentLimit;
    std::chrono::milliseconds document_deadline = kDocumentDeadline;
    // The speed limit every transfer's received bytes are counted against (rate_limit.h); none when null.
    // Time a transfer spends waiting on it counts neither as idle nor towards the stall time-out.
    std::shared_ptr<TransferRateLimit> rate_limit;
};

// Safe to share between threads; requests run on the calling thread and block until done. No overall
// request timeout, no User-Agent and no headers beyond the caller's; certificates are checked; proxies
// come from the usual environment variables; up to 5 redirects are followed (http and https only).
class HttpClient {
  public:
    // Called once with the final response head, before any body byte; return false to stop.
    using HeadHandler = std::function<bool(const HttpHead&)>;
    // Called with each piece of the body as it arrives; return false to stop.
    using ChunkHandler = std::function<bool(std::string_view)>;

    // Fails when the HTTP library cannot be initialised.
    static runtime::Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpStreamResult stream_get(std::string_view url, const std::vector<HttpHeader>& headers,
                                const HeadHandler& on_head, const ChunkHandler& on_chunk);

    const HttpClientOptions& options() const { return options_; }
    // The whole body in memory, whatever the status.
    HttpBodyResult get_body(std::string_view url, const std::vector<HttpHeader>& headers = {});
    // A small document in memory: as get_body, but a body longer than the options' document limit stops as
    // soon as it passes it (body_failed, "document larger than N bytes") and the whole request must end
    // within the document deadline (body_failed or request_failed, "no complete document within …").
    HttpBodyResult get_document(std::string_view url, const std::vector<HttpHeader>& headers = {});

  private:
    struct Pool;
    HttpStreamResult perform(std::string_view url, const std::vector<HttpHeader>& headers,
                             const HeadHandler& on_head, const ChunkHandler& on_chunk,
                             std::optional<std::chrono::milliseconds> deadline);
    explicit HttpClient(HttpClientOptions options, std::unique_ptr<Pool> pool);

    HttpClientOptions options_;
    std::unique_ptr<Pool> pool_;
};

// "404 Not Found": the code, a space and its standard reason phrase; a code without a registered phrase
// gives the number alone ("599").
std::string status_text(long code);

}  // namespace downloader
