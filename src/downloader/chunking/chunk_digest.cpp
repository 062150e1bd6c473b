// Chunk digests through the project's SHA-256.
#include "downloader/chunking/chunk_digest.h"

#include <string>

namespace downloader {
namespace {

// Converts the hexadecimal text of a finished SHA-256 into bytes, keeping only as many as a chunk
// digest holds. The one-call form goes through the same hasher as piecewise use, so both give the
// same digest.
std::uint8_t hex_value(char c) {
    // Expects lowercase digits.
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

}  // namespace

void ChunkHasher::update(std::span<const std::uint8_t> bytes) {
    sha256_.update(std::as_bytes(bytes));
}

ChunkDigest ChunkHasher::finish() {
    const std::string hex = sha256_.finish();
    ChunkDigest digest{};
    // Two digits make one byte: "a3" gives 10 << 4 | 3 = 163. Digits past the first 32 are
    // ignored.
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    return digest;
}

ChunkDigest chunk_digest(std::span<const std::uint8_t> bytes) {
    ChunkHasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

}  // namespace downloader
