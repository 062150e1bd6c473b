// The digest that names a chunk: the first 16 bytes of its SHA-256; and a whole SHA-256 as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "downloader/inventory/sha256.h"

namespace downloader {

// 128 bits: two different chunks share a name with a chance of about 2^-128 per pair, and a file built from
// chunks is still checked whole against the manifest's MD5 (and SHA-256) before it replaces anything, so a
// chunk name only has to tell chunks apart, not to stand against a forger.
inline constexpr std::size_t kChunkDigestSize = 16;
using ChunkDigest = std::array<std::uint8_t, kChunkDigestSize>;

// Takes a chunk's digest from pieces fed in order.
class ChunkHasher {
  public:
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything fed since the last finish; starts afresh.
    ChunkDigest finish();

  private:
    Sha256 sha256_;
};

ChunkDigest chunk_digest(std::span<const std::uint8_t> bytes);

// A whole SHA-256 as bytes: what the chunk index states of each group of the block file, which the index
// alone vouches for.
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);

}  // namespace downloader
