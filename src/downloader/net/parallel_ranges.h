// Many byte ranges of one resource over a few connections at once, handed on in ascending order: a fetch
// of a few hundred scattered spans costs about one round trip more than its bytes take, not one per span.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "downloader/net/http_client.h"
#include "downloader/net/http_range.h"
#include "downloader/net/multipart_ranges.h"
#include "runtime/result.h"

namespace downloader {

// Requests in flight at once, each on its own connection of the shared client.
inline constexpr std::size_t kParallelRangeRequests = 4;
// Spans are fetched in pieces no longer than this, and one request asks for at most this many bytes (or
// one piece): what a request holds in memory until the spans before it have been handed on.
inline constexpr std::uint64_t kRangePieceBytes = 4ull * 1024 * 1024;
inline constexpr std::uint64_t kRequestSpanBytes = 8ull * 1024 * 1024;
// Bytes fetched ahead of what has been handed on, at most (a single piece may exceed it alone).
inline constexpr std::uint64_t kRangesAheadBytes = kParallelRangeRequests * kRequestSpanBytes;

// Fetches every span of `ranges` (ascending, not overlapping, each inside the resource of `total` bytes)
// with get_ranges: up to kMaxRangesPerRequest spans a request, spread over kParallelRangeRequests requests
// at once; from the first answer that refuses several ranges on, one span a request, still in parallel.
// `on_bytes` runs on the calling thread and sees each byte of each span exactly once, in ascending order;
// returning false stops the fetch, which fails with "stopped". The calling thread's cancel flag
// (transfer_cancel.h) stops every request, and its idle watcher (transfer_idle.h) hears, about once a second,
// how long no byte has arrived on any of them once that passes the client's idle notice. Fails with a
// request's failure, or when an answer leaves out bytes of a span it was asked for.
runtime::Status fetch_ranges(HttpClient& client, std::string_view url, const std::vector<ByteRange>& ranges,
                             std::uint64_t total, const ResourceValidator& validator,
                             const MultipartRangesReader::BytesHandler& on_bytes);

}  // namespace downloader
