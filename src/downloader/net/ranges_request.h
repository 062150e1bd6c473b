// Several byte ranges of one resource in one request ("Range: bytes=A-B,C-D,…"), answered as
// multipart/byteranges.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "downloader/net/http_client.h"
#include "downloader/net/http_range.h"
#include "downloader/net/multipart_ranges.h"
#include "runtime/result.h"

namespace downloader {

// Ranges asked for in one request: the header stays near a kilobyte, well inside what servers accept.
inline constexpr std::size_t kMaxRangesPerRequest = 64;

// "bytes=A-B,C-D,…" for spans (each with a length).
std::string ranges_header_value(std::span<const ByteRange> ranges);

// GETs the spans `ranges` (ascending, not overlapping, each inside the resource) of `url`, a resource
// `total` bytes long, with "If-Range" from `validator`. The bytes of each part go to `on_bytes` with their
// offset in the resource; a server may also answer a single range that covers several (its bytes go the
// same way). Sets `refused` and fails when the server answers the whole resource or cannot be trusted with
// ranges, so the caller can ask one range at a time; fails with why otherwise (the status, a transfer
// failure, a malformed multipart body, more bytes than the ranges and their part headers take).
runtime::Status get_ranges(HttpClient& client, std::string_view url, std::span<const ByteRange> ranges,
                           std::uint64_t total, const ResourceValidator& validator,
                           const MultipartRangesReader::BytesHandler& on_bytes, bool& refused);

}  // namespace downloader
