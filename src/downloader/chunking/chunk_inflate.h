// Decoding one chunk's compressed bytes, or one block's, or a run of blocks, on their own: the publisher ends
// every chunk and block with a flush, so its Deflate data looks back at most 32 KiB, into the file's bytes
// in front of it, which the caller holds and gives as dictionary.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "downloader/chunking/chunk_digest.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view kChunkInflateError = "a fetched chunk does not decode: ";
// What Deflate looks back at most: of a longer dictionary only its last this many bytes count.
inline constexpr std::size_t kInflateDictionarySize = 32 * 1024;

// Inflates `compressed` (raw Deflate whose references reach back at most into `dictionary`, the bytes in
// front of it, empty at an entry's start) into exactly `out.size()` bytes. Fails with "a fetched chunk does
// not decode: " + why: invalid Deflate data, a reference back past the dictionary's start, more or fewer
// bytes than `out` holds, or bytes after its end.
runtime::Status inflate_span(std::span<const std::uint8_t> compressed,
                             std::span<const std::uint8_t> dictionary, std::span<std::uint8_t> out);

// inflate_span, then checks the bytes' digest against `expected`; fails the same way, or for another digest.
runtime::Status inflate_chunk(std::span<const std::uint8_t> compressed,
                              std::span<const std::uint8_t> dictionary, std::span<std::uint8_t> out,
                              const ChunkDigest& expected);

}  // namespace downloader
