// A large file stored as one Deflate stream with a full flush at each content-defined chunk boundary, so
// that each chunk's compressed bytes decode on their own while every ZIP reader still sees one entry.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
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

// A libzip source that hands libzip the file's Deflate data, already compressed (at the best level, as
// libzip's own) with a full flush after each chunk, and records each chunk's compressed length in `file`,
// which must outlive the archive's closing. The file must still hold the bytes it was cut from.
zip_source_t* chunked_deflate_source(zip_t* zip, ChunkedFile& file);

}  // namespace publisher
