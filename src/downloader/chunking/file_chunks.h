// A file cut into content-defined chunks in one sequential read, each chunk with its digest.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "downloader/chunking/chunk_digest.h"
#include "runtime/result.h"

namespace downloader {

struct FileChunk {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    ChunkDigest digest{};
    bool operator==(const FileChunk&) const = default;
};

// Cuts everything `read` delivers (a piece at a time, an empty piece at the end) into chunks. `on_bytes`,
// when set, sees every piece in order too (for a checksum taken in the same pass).
using ChunkSourceRead = std::function<runtime::Result<std::span<const std::uint8_t>>()>;
runtime::Result<std::vector<FileChunk>> cut_chunks(
    const ChunkSourceRead& read, const std::function<void(std::span<const std::uint8_t>)>& on_bytes = {});

inline constexpr std::string_view kChunkReadError = "cannot read the file to cut: ";
inline constexpr std::string_view kChunkFileTooLarge = "the file to cut is larger than ";

// Cuts the open file `fd` from its start, reading at most `limit` bytes: fails with "cannot read the file to
// cut: " + the system's description, or "the file to cut is larger than N bytes" past the limit.
runtime::Result<std::vector<FileChunk>> cut_file_chunks(
    int fd, std::uint64_t limit, const std::function<void(std::span<const std::uint8_t>)>& on_bytes = {});

}  // namespace downloader
