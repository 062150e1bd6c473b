// The chunk index of a freshly written archive, from the archive's own directory and the chunks its large
// entries were compressed in.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "downloader/chunking/chunk_index.h"
#include "publisher/chunked_entry.h"
#include "runtime/result.h"

namespace publisher {

inline constexpr std::string_view kChunkIndexSuffix = ".chunks";
inline constexpr std::string_view kChunkIndexFailed = "Failed to index the archive's chunks: ";

// Reads `archive`'s directory and each chunked entry's local header to place every chunk's compressed
// bytes; `chunked` maps entry names to what was written for them. Fails with "Failed to index the
// archive's chunks: " + why when the archive cannot be read, an entry is missing, or its compressed size is
// not the sum of its chunks'.
runtime::Result<downloader::ChunkIndex> index_archive_chunks(
    const std::filesystem::path& archive, const std::map<std::string, const ChunkedFile*>& chunked);

}  // namespace publisher
