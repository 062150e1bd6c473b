// Chunk digests through the project's SHA-256.
#include "downloader/chunking/chunk_digest.h"

#include <array>
#include <string>
#include <tuple>

namespace downloader {
namespace {

// Feeds bytes to SHA-256 and converts its hex text back to binary. A chunk's name and a whole
// digest take the same path and differ only in how many leading bytes are kept.
std::uint8_t hex_value(char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// The first `N` bytes of a digest given as lower-case hex.
template <std::size_t N>
std::array<std::uint8_t, N> digest_bytes(const std::string& hex) {
    std::array<std::uint8_t, N> digest{};
    // `hex` must hold at least 2 * N characters; any beyond that are ignored. The pair "4f"
    // becomes 4 << 4 | 15, which is 79.
    for (std::size_t i = 0; i < N; ++i)
        digest[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    return digest;
}

}  // namespace

void ChunkHasher::update(std::span<const std::uint8_t> bytes) {
    sha256_.update(std::as_bytes(bytes));
}

ChunkDigest ChunkHasher::finish() {
    return digest_bytes<kChunkDigestSize>(sha256_.finish());
}

ChunkDigest chunk_digest(std::span<const std::uint8_t> bytes) {
    ChunkHasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) {
    Sha256 sha256;
    sha256.update(std::as_bytes(bytes));
    return digest_bytes<std::tuple_size_v<Sha256Digest>>(sha256.finish());
}

}  // namespace downloader
