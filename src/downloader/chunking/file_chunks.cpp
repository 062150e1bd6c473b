// One pass over a file: cut points and digests together.
#include "downloader/chunking/file_chunks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "downloader/chunking/content_cutter.h"

namespace downloader {
namespace {

// Reads a source once and produces, from that single pass, the chunk list and each chunk's digest.
// The file version wraps read() in a callback and hands it to the general loop, which feeds each
// piece to the cutter and hashes the bytes the cutter assigns to the current chunk. A chunk may
// span several pieces, so cutter and hasher state carry over from one read to the next.
constexpr std::size_t read_buffer_size = std::size_t{1} << 20;

}  // namespace

runtime::Result<std::vector<FileChunk>> cut_chunks(
    const ChunkSourceRead& read, const std::function<void(std::span<const std::uint8_t>)>& on_bytes) {
    std::vector<FileChunk> chunks;
    ContentCutter cutter;
    ChunkHasher hasher;
    std::uint64_t start = 0;
    std::uint64_t position = 0;
    while (true) {
        auto piece = read();
        if (!piece) return runtime::fail(piece.error());
        if (piece->empty()) break;
        if (on_bytes) on_bytes(*piece);
        auto rest = *piece;
        while (!rest.empty()) {
            const auto step = cutter.feed(rest);
            hasher.update(rest.first(step.taken));
            position += step.taken;
            rest = rest.subspan(step.taken);
            if (step.boundary) {
                // The length fits 32 bits because the cutter ends a chunk at kChunkMaxSize at the
                // latest.
                chunks.push_back({start, static_cast<std::uint32_t>(position - start), hasher.finish()});
                start = position;
            }
        }
    }
    // The tail after the last cut becomes a chunk even below kChunkMinSize; an empty source gives
    // an empty list.
    if (position > start)
        chunks.push_back({start, static_cast<std::uint32_t>(position - start), hasher.finish()});
    return chunks;
}

runtime::Result<std::vector<FileChunk>> cut_file_chunks(
    int fd, std::uint64_t limit, const std::function<void(std::span<const std::uint8_t>)>& on_bytes) {
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(read_buffer_size);
    std::uint64_t total = 0;
    auto read = [&]() -> runtime::Result<std::span<const std::uint8_t>> {
        while (true) {
            const ssize_t got = ::read(fd, buffer.get(), read_buffer_size);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return runtime::fail(std::string(kChunkReadError) + std::strerror(errno));
            total += static_cast<std::uint64_t>(got);
            if (total > limit)
                return runtime::fail(std::string(kChunkFileTooLarge) + std::to_string(limit) + " bytes");
            // At end of file the span is empty, which ends the loop in cut_chunks. The next read
            // overwrites this buffer, so a piece must be used up before then.
            return std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(got));
        }
    };
    return cut_chunks(read, on_bytes);
}

}  // namespace downloader
