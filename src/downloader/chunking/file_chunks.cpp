// One pass over a file: cut points and digests together.
#include "downloader/chunking/file_chunks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "downloader/chunking/content_cutter.h"
#include "runtime/task_pool.h"

namespace downloader {
namespace {

constexpr std::size_t read_buffer_size = std::size_t{1} << 20;
// Threads that hash the chunks of a piece beside each other: a 1 MiB piece holds about a dozen.
constexpr std::size_t hash_workers = 3;

}  // namespace

runtime::Result<std::vector<FileChunk>> cut_chunks(
    const ChunkSourceRead& read, const std::function<void(std::span<const std::uint8_t>)>& on_bytes) {
    std::vector<FileChunk> chunks;
    ContentCutter cutter;
    // Takes the chunk that runs over from one piece into the next; a chunk wholly within a piece is hashed
    // on the pool instead, beside the others of its piece.
    ChunkHasher hasher;
    runtime::TaskPool pool(hash_workers);
    std::uint64_t start = 0;
    std::uint64_t position = 0;
    while (true) {
        auto piece = read();
        if (!piece) return runtime::fail(piece.error());
        if (piece->empty()) break;
        if (on_bytes) on_bytes(*piece);
        const std::uint64_t piece_offset = position;
        const std::size_t first_new = chunks.size();
        std::size_t at = 0;
        while (at < piece->size()) {
            const auto step = cutter.feed(piece->subspan(at));
            const std::size_t from = at;
            at += step.taken;
            position += step.taken;
            const bool began_here = start >= piece_offset;
            if (!step.boundary) {
                // The piece ends inside the chunk.
                hasher.update(piece->subspan(from, step.taken));
                continue;
            }
            chunks.push_back({start, static_cast<std::uint32_t>(position - start), {}});
            if (!began_here) {
                hasher.update(piece->subspan(from, step.taken));
                chunks.back().digest = hasher.finish();
            }
            start = position;
        }
        // The piece's bytes are only good until the next read: its chunks are hashed before it.
        for (std::size_t i = first_new; i < chunks.size(); ++i) {
            FileChunk& chunk = chunks[i];
            if (chunk.offset < piece_offset) continue;
            const auto bytes =
                piece->subspan(static_cast<std::size_t>(chunk.offset - piece_offset), chunk.length);
            pool.submit([&chunk, bytes] { chunk.digest = chunk_digest(bytes); });
        }
        pool.wait_idle();
    }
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
