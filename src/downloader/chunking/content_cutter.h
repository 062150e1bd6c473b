// Content-defined chunk boundaries: a gear rolling hash with normalized chunking, so that an insert or a
// delete moves only the boundaries next to it and every other chunk keeps its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace downloader {

// Chunk sizes and the cut rule. Below the normal size a cut needs kChunkStrictBits zero bits of the hash
// (about one place in 512 KiB), from it on kChunkLooseBits (one in 32 KiB): chunks are rarely shorter than
// the normal size and seldom much longer, about 78 KiB on average, which keeps the index near 0.05 % of the
// archive.
// A place that passes the strict test ends a chunk wherever that chunk started, so after an insert or a
// delete the cutter finds the old boundaries again at the first such place or at the first loose one past
// the normal size; a stricter test before the normal size bunches the sizes more but finds them later. The
// minimum keeps a run of cut points from making tiny chunks, the maximum bounds the memory a chunk takes on
// either side. Any change here moves boundaries: the chunk index records all five values, and a reader
// takes only an index cut with its own.
inline constexpr std::uint32_t kChunkMinSize = 16 * 1024;
inline constexpr std::uint32_t kChunkNormalSize = 48 * 1024;
inline constexpr std::uint32_t kChunkMaxSize = 256 * 1024;
inline constexpr std::uint32_t kChunkStrictBits = 19;
inline constexpr std::uint32_t kChunkLooseBits = 15;

// Files above this size are published in chunks; below it a changed file is fetched whole.
inline constexpr std::uint64_t kChunkedFileThreshold = 1024 * 1024;

// Cuts a byte stream into chunks. Feed the stream in order, in pieces of any size; the cut points depend
// only on the bytes, never on how they were split.
class ContentCutter {
  public:
    struct Step {
        // Bytes of the piece that belong to the current chunk.
        std::size_t taken = 0;
        // True when the current chunk ends after those bytes.
        bool boundary = false;
    };

    // Takes bytes of `piece` up to the end of the current chunk, or all of them.
    Step feed(std::span<const std::uint8_t> piece);
    // Length of the chunk in progress.
    std::uint32_t current_length() const { return length_; }

  private:
    std::uint64_t hash_ = 0;
    std::uint32_t length_ = 0;
};

}  // namespace downloader
