// The chunk index of a freshly written archive, from the archive's own directory and the chunks its large
// entries were compressed in, and the block file beside them.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "downloader/chunking/chunk_index.h"
#include "publisher/chunked_entry.h"
#include "runtime/result.h"

namespace publisher {

inline constexpr std::string_view kChunkIndexSuffix = ".chunks";
inline constexpr std::string_view kBlockFileSuffix = ".blocks";
// Chunks a group of the block file describes: a launcher fetches the groups of the chunks it lacks, about
// 16 * 0.5 KB for 78 KiB chunks of 2 KiB blocks.
inline constexpr std::uint32_t kPublishedGroupChunks = 16;
inline constexpr std::string_view kChunkIndexFailed = "Failed to index the archive's chunks: ";

// Reads `archive`'s directory and each chunked entry's local header to place every chunk's compressed
// bytes; `chunked` maps entry names to what was written for them. Fails with "Failed to index the
// archive's chunks: " + why when the archive cannot be read, an entry is missing, or its compressed size is
// not the sum of its chunks'.
runtime::Result<downloader::ChunkIndex> index_archive_chunks(
    const std::filesystem::path& archive, const std::map<std::string, const ChunkedFile*>& chunked);

// The block file's bytes for `index`'s chunks in index order, from the blocks `chunked` recorded for each
// entry, and states it in `index` as `file_name`. Fails with "Failed to index the archive's chunks: " + why
// when an entry's blocks were not recorded.
runtime::Result<std::string> block_file_of(downloader::ChunkIndex& index,
                                           const std::map<std::string, const ChunkedFile*>& chunked,
                                           const std::string& file_name);

}  // namespace publisher
