// Decoding one chunk's compressed bytes on their own: the publisher ends every chunk with a full flush,
// so its Deflate blocks never look back past its start.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "downloader/chunking/chunk_digest.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view kChunkInflateError = "a fetched chunk does not decode: ";

// Inflates `compressed` (raw Deflate) into exactly `out.size()` bytes and checks their digest against
// `expected`. Fails with "a fetched chunk does not decode: " + why: invalid Deflate data, a reference back
// past the chunk's start, more or fewer bytes than `out` holds, or another digest.
runtime::Status inflate_chunk(std::span<const std::uint8_t> compressed, std::span<std::uint8_t> out,
                              const ChunkDigest& expected);

}  // namespace downloader
