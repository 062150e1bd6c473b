// A large file stored as one Deflate stream cut at each content-defined chunk boundary, and within each chunk
// into blocks ended by sync flushes, so that a chunk's or a block's compressed bytes decode on their own (a
// block with the 32 KiB in front of it as dictionary) while every ZIP reader still sees one entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "downloader/chunking/block_table.h"
#include "downloader/chunking/file_chunks.h"
#include "runtime/result.h"

namespace publisher {

struct ChunkedFile {
    std::filesystem::path source;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    std::vector<downloader::FileChunk> chunks;
    // Filled while the archive is written: each chunk's compressed length, in order, and its blocks.
    std::vector<std::uint32_t> compressed_lengths;
    std::vector<downloader::ChunkBlocks> blocks;
};

// What a block's compressed bytes should come to: the next block's length is the one that would have given
// the last block this many, within kMinBlockLength and downloader::kMaxBlockLength. Compressible data gets
// long blocks, data that does not compress 2 KiB ones: a scattered small edit costs about 2 KB of blocks, and
// the block file (12 bytes a block) stays near 0.5 % of the archive.
inline constexpr std::uint32_t kBlockCompressedTarget = 2048;
inline constexpr std::uint32_t kFirstBlockLength = 8 * 1024;
inline constexpr std::uint32_t kMinBlockLength = 2 * 1024;

// The length of the block after one of `length` bytes that compressed into `compressed`.
std::uint32_t next_block_length(std::uint32_t length, std::uint32_t compressed);

// Reads `source` once: its chunks, size and CRC-32. Fails with the reader's text.
runtime::Result<std::unique_ptr<ChunkedFile>> cut_published_file(const std::filesystem::path& source);

inline constexpr std::string_view kChunkedFailed = "Failed to write archive: chunked file: ";

// Hands `out` the file's Deflate data, compressed at the best level with a flush after each block, and
// records each chunk's compressed length and blocks in `file`. A block never crosses a chunk's end. The file
// must still hold the bytes it was cut from; fails with kChunkedFailed + why, or with what `out` fails with.
runtime::Status write_chunked_deflate(
    ChunkedFile& file, const std::function<runtime::Status(std::span<const std::uint8_t>)>& out);

}  // namespace publisher
