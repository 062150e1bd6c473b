// Multi-range GETs.
#include "downloader/net/ranges_request.h"

#include <algorithm>
#include <optional>
#include <string>

namespace downloader {
namespace {

// Part headers and delimiters a server adds around each part's bytes.
constexpr std::uint64_t part_overhead = kMaxPartHeaderBytes + 256;

std::string status_failure(const HttpHead& head) {
    return "range request answered " + status_text(head.status);
}

}  // namespace

std::string ranges_header_value(std::span<const ByteRange> ranges) {
    std::string value = "bytes=";
    for (const auto& range : ranges) {
        // The prefix "bytes=" is 6 characters long, so a comma goes in only once a range has been
        // written.
        if (value.size() > 6) value += ',';
        // Both ends are inclusive in HTTP: first 100 with length 50 gives "100-149". A length of 0
        // has no such form, and the length must be set.
        value += std::to_string(range.first) + "-" + std::to_string(range.first + *range.length - 1);
    }
    return value;
}

runtime::Status get_ranges(HttpClient& client, std::string_view url, std::span<const ByteRange> ranges,
                           std::uint64_t total, const ResourceValidator& validator,
                           const MultipartRangesReader::BytesHandler& on_bytes, bool& refused) {
    refused = false;
    if (ranges.empty()) return {};
    std::vector<HttpHeader> headers{{"Range", ranges_header_value(ranges)}};
    // If the resource no longer matches the validator, If-Range makes the server send it whole
    // with status 200, which on_head turns into a refusal.
    if (auto guard = if_range_value(validator); !guard.empty()) headers.push_back({"If-Range", guard});
    const std::uint64_t first = ranges.front().first;
    // Front and back bound the whole request only because the ranges are ascending.
    const std::uint64_t end = ranges.back().first + *ranges.back().length;
    if (end > total) return runtime::fail("a range lies past the resource's end");
    // Everything the ranges cover with the gaps between them, and the part headers.
    const std::uint64_t body_limit = end - first + part_overhead * ranges.size() + part_overhead;

    std::string failure;
    std::optional<MultipartRangesReader> multipart;
    std::optional<ContentRange> single;
    std::uint64_t single_at = 0;
    std::uint64_t received = 0;
    bool stopped = false;
    // Picks how the body is read: it returns true only after filling `single` or `multipart`,
    // which on_chunk relies on. `refused` is set only here, before a byte reaches `on_bytes`, so
    // the caller can ask again without getting bytes twice.
    auto on_head = [&](const HttpHead& head) {
        if (head.status == 200 || (head.status == 206 && !head.content_range && !head.content_type)) {
            refused = true;
            failure = "the server does not serve several byte ranges at once";
            return false;
        }
        if (head.status != 206) {
            failure = status_failure(head);
            return false;
        }
        if (head.content_range) {
            single = parse_content_range(*head.content_range);
            // One range may span several asked ones, gaps included: for 0-9 and 20-29, `first` is
            // 0 and `end` 30, so 0-29 passes and 0-30 is refused. A part of them, such as 0-9,
            // passes too, so the caller must count what arrived.
            if (!single || single->complete_length != total || single->first < first || single->last >= end) {
                refused = true;
                failure = "the server answered another byte range than the ones asked for";
                return false;
            }
            single_at = single->first;
            return true;
        }
        auto boundary = head.content_type ? byteranges_boundary(*head.content_type) : std::nullopt;
        if (!boundary) {
            refused = true;
            failure = "the server's answer to several byte ranges is not multipart/byteranges";
            return false;
        }
        multipart.emplace(std::move(*boundary), total, on_bytes);
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        received += chunk.size();
        if (received > body_limit) {
            failure = "the server sent more bytes than the ranges hold";
            return false;
        }
        if (multipart) {
            auto fed = multipart->feed(chunk);
            if (!fed) failure = fed.error();
            if (multipart->stopped()) stopped = true;
            return fed && !multipart->stopped();
        }
        // With `last` 29 and `single_at` 20, 10 bytes are left; a longer chunk is dropped whole,
        // before any of it is handed on.
        if (chunk.size() > single->last + 1 - single_at) {
            failure = "the server sent more bytes than the range holds";
            return false;
        }
        if (!on_bytes(single_at, chunk)) {
            stopped = true;
            return false;
        }
        single_at += chunk.size();
        return true;
    };
    const auto transfer = client.stream_get(url, headers, on_head, on_chunk);
    // A callback that returns false also ends the transfer early, so its own reason is looked at
    // before the transfer's outcome.
    if (stopped) return runtime::fail("stopped");
    if (!failure.empty()) return runtime::fail(failure);
    if (transfer.outcome != HttpOutcome::completed)
        return runtime::fail("range request failed: " +
                             (transfer.error.empty() ? "stopped" : transfer.error));
    // Checks only that the closing boundary came, not that each range had a part.
    if (multipart) return multipart->finish();
    if (single && single_at != single->last + 1) return runtime::fail("the range ended early");
    return {};
}

}  // namespace downloader
