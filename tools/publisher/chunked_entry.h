// A large file stored as one Deflate stream with a full flush at each content-defined chunk boundary, so
// that each chunk's compressed bytes decode on their own while every ZIP reader still sees one entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "downloader/chunking/file_chunks.h"
#include "runtime/result.h"

namespace publisher {

struct ChunkedFile {
    std::filesystem::path source;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    std::vector<downloader::FileChunk> chunks;
    // Filled while the archive is written: each chunk's compressed length, in order.
    std::vector<std::uint32_t> compressed_lengths;
};

// Reads `source` once: its chunks, size and CRC-32. Fails with the reader's text.
runtime::Result<std::unique_ptr<ChunkedFile>> cut_published_file(const std::filesystem::path& source);

inline constexpr std::string_view kChunkedFailed = "Failed to write archive: chunked file: ";

// Hands `out` the file's Deflate data, compressed at the best level with a full flush after each chunk, and
// records each chunk's compressed length in `file`. The file must still hold the bytes it was cut from;
// fails with kChunkedFailed + why, or with what `out` fails with.
runtime::Status write_chunked_deflate(
    ChunkedFile& file, const std::function<runtime::Status(std::span<const std::uint8_t>)>& out);

}  // namespace publisher
