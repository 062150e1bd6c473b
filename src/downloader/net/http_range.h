// Byte-range GET requests: one range per request, If-Range with the server's validator, strict answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/net/http_client.h"

namespace downloader {

// Part of a resource: `length` bytes from `first`, everything from `first` on (no length), or the last
// `suffix` bytes.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> length;
    std::optional<std::uint64_t> suffix;

    static ByteRange span(std::uint64_t first, std::uint64_t length) { return {first, length, {}}; }
    static ByteRange from(std::uint64_t first) { return {first, {}, {}}; }
    static ByteRange last(std::uint64_t count) { return {0, {}, count}; }
    bool operator==(const ByteRange&) const = default;
};

// "bytes=A-B", "bytes=A-" or "bytes=-N".
std::string range_header_value(const ByteRange& range);

// What identifies one version of a resource, as the server sent it.
struct ResourceValidator {
    std::string etag;
    std::string last_modified;
    bool operator==(const ResourceValidator&) const = default;
};

// Longest ETag kept: servers send a few dozen characters, and the resume record that keeps the tag has a cap.
inline constexpr std::size_t kMaxEntityTagLength = 4096;

// The validator of a response head; empty fields for headers it lacks or that are malformed (an ETag that is
// no entity tag or longer than kMaxEntityTagLength, a Last-Modified that is not plain printable text).
ResourceValidator validator_of(const HttpHead& head);

// The value to send as "If-Range": a strong ETag, else the Last-Modified date; empty when neither (a weak
// ETag cannot guard a range) or when both are malformed.
std::string if_range_value(const ResourceValidator& validator);

// A "Content-Range: bytes A-B/N" header: first and last byte, and the complete length when known.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete_length;
    bool operator==(const ContentRange&) const = default;
};

// Strict reading of a Content-Range value: "bytes", one space, A-B with A <= B, "/" and N or "*", nothing
// else; B < N when N is given. Empty when the value is anything else.
std::optional<ContentRange> parse_content_range(std::string_view value);

// The bytes `range` covers in a resource of `total` bytes; empty when it covers none (the server would answer
// 416). A range that runs past the end is cut at the end, as servers do.
std::optional<ContentRange> expected_content_range(const ByteRange& range, std::uint64_t total);

enum class RangeAnswer {
    // 206 with exactly the bytes asked for: the body is the range.
    partial,
    // 200: the server ignored the range (or the validator no longer matched) and sends the whole resource.
    whole,
    // 206 whose Content-Range (or length) is not the range asked for: the server's ranges cannot be trusted.
    wrong_range,
    // Any other status (416, 404, 5xx...); the head tells which.
    refused,
};

struct RangedGetResult {
    HttpStreamResult transfer;
    // Set once a final head arrived.
    std::optional<RangeAnswer> answer;
};

// GETs `range` of `url` from a resource expected to be `total` bytes long, sending "If-Range" when the
// validator gives a value. The head handler sees the head and the answer; returning false stops. On a
// partial answer at most the range's length reaches the chunk handler (more ends the transfer as
// body_failed); a whole answer is streamed as it is, for callers that accept it. wrong_range and refused
// answers stop at the head.
using RangedHeadHandler = std::function<bool(const HttpHead&, RangeAnswer)>;
RangedGetResult get_range(HttpClient& client, std::string_view url, const ByteRange& range,
                          std::uint64_t total, const ResourceValidator& validator,
                          const RangedHeadHandler& on_head, const HttpClient::ChunkHandler& on_chunk);

// What a download that goes on from bytes already held asks of its caller.
struct ResumeHandlers {
    // Judges the status of an answer that is not a usable range (false stops).
    HttpClient::HeadHandler accept_status;
    // Judges the length a whole answer announces against what is expected (false stops).
    HttpClient::HeadHandler accept_length;
    // Starts the body at byte `at`: `offset` for a range, 0 for the whole resource.
    std::function<bool(const HttpHead&, std::uint64_t at)> begin;
};

// GETs `url`, a resource expected to be `total` bytes long, of which the first `offset` bytes (below `total`)
// are held already. With an offset, asks for the rest with "If-Range" `validator`: a partial answer goes on
// at `offset`, a whole one (200) starts again at 0. Without one, or when the server's ranges cannot be used
// (a wrong Content-Range, or 416 for bytes that no longer fit), a plain GET fetches the whole resource.
HttpStreamResult get_from_offset(HttpClient& client, std::string_view url, std::uint64_t offset,
                                 std::uint64_t total, const ResourceValidator& validator,
                                 const ResumeHandlers& handlers, const HttpClient::ChunkHandler& on_chunk);

}  // namespace downloader
