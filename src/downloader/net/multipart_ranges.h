// The body of a "multipart/byteranges" answer, read as it arrives: each part's Content-Range and bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/net/http_range.h"
#include "runtime/result.h"

namespace downloader {

// The boundary of a "multipart/byteranges; boundary=B" Content-Type (B plain or quoted, 1 to 70 characters
// of the kinds a boundary may hold); empty for any other type.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

inline constexpr std::string_view kMultipartInvalid = "malformed multipart answer: ";
// The headers of one part may take this many bytes; real ones take about a hundred.
inline constexpr std::size_t kMaxPartHeaderBytes = 4096;

// Feeds the body in pieces of any size. Each part must carry a Content-Range of a resource `total` bytes
// long, and exactly that many bytes; `on_bytes` receives them with the offset of their first byte in the
// resource (and may stop the read by returning false). Fails with "malformed multipart answer: " + why.
class MultipartRangesReader {
  public:
    using BytesHandler = std::function<bool(std::uint64_t offset, std::string_view bytes)>;
    MultipartRangesReader(std::string boundary, std::uint64_t total, BytesHandler on_bytes);

    runtime::Status feed(std::string_view piece);
    // After the last piece: fails unless the closing boundary was read.
    runtime::Status finish() const;
    // True once `on_bytes` asked to stop.
    bool stopped() const { return stopped_; }

  private:
    enum class State { preamble, headers, data, after_data, closed };
    runtime::Status read_headers_line(std::string_view line);
    runtime::Status take_lines();

    std::string delimiter_;
    std::uint64_t total_;
    BytesHandler on_bytes_;
    State state_ = State::preamble;
    std::string pending_;
    std::optional<ContentRange> part_;
    std::uint64_t offset_ = 0;
    std::uint64_t left_ = 0;
    std::size_t header_bytes_ = 0;
    bool stopped_ = false;
};

}  // namespace downloader
