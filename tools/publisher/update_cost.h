// What an update from the previous publication costs a player: which files differ, and the bytes of fetching
// the whole new archive against fetching only its changed entries and its central directory, and, when both
// publications are chunked, only the chunks the player's copies lack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "downloader/chunking/chunk_index.h"
#include "downloader/manifest/manifest.h"
#include "platform/unique_fd.h"
#include "publisher/archive_layout.h"

namespace publisher {

// A publication as it lies in the output folder: its manifest and the layout of the archive it names.
struct Publication {
    downloader::Manifest manifest;
    ArchiveLayout archive;
    // The chunk index the manifest names, when it was published and reads back.
    std::optional<downloader::ChunkIndex> chunk_index;
    // The archive, open (so that an earlier one still reads after a newer one took its name): the earlier
    // files' bytes in which a launcher looks for blocks. Unset when not at hand.
    std::shared_ptr<platform::UniqueFd> archive_file;
    // The block file's bytes, when the chunk index names one and they are at hand.
    std::string block_file;
};

// An update by a launcher that builds large changed files from the chunks of the player's copies.
struct ChunkedUpdateCost {
    // Changed or added files built from chunks.
    std::size_t files_from_chunks = 0;
    // The missing chunks' compressed bytes (only the blocks the earlier files lack, where the block file
    // tells them), near ones merged with the bytes between them as a launcher fetches them.
    std::uint64_t chunk_bytes = 0;
    // The groups of the block file that describe the missing chunks.
    std::uint64_t block_group_bytes = 0;
    // Local headers and compressed data of the changed and added entries fetched whole.
    std::uint64_t entry_bytes = 0;
    // The chunk index, which such a launcher reads first.
    std::uint64_t index_bytes = 0;
};

struct UpdateCost {
    std::uint32_t from_version = 0;
    std::uint32_t to_version = 0;
    std::size_t files_changed = 0;
    std::size_t files_added = 0;
    std::size_t files_removed = 0;
    // The whole new archive.
    std::uint64_t full_update_bytes = 0;
    // Local headers and compressed data of the changed and added entries.
    std::uint64_t changed_entry_bytes = 0;
    // The new archive's central directory with its end records, which a partial update reads first.
    std::uint64_t directory_bytes = 0;

    // Set when both publications have a chunk index.
    std::optional<ChunkedUpdateCost> chunked;

    std::uint64_t partial_update_bytes() const { return changed_entry_bytes + directory_bytes; }
    // The chunked update's bytes with the central directory; 0 without `chunked`.
    std::uint64_t chunked_update_bytes() const;
};

// Compares the archives entry by entry (files and links alike). An entry has changed when its CRC-32, length
// or mode differs, or when both manifests list it with different MD5s. With both chunk indexes, a changed
// file the new index covers is built from chunks as a player's launcher builds it, with the earlier
// publication as the player's install: from an earlier file of the same content (every chunk at hand), else
// from the earlier file at its path, whose chunks the earlier index names; one with no chunk in common is
// fetched whole. When the new index names a block file (and `next.block_file` holds it), the missing chunks'
// blocks are looked for as a launcher looks for them (downloader::block_places) in the earlier files, read
// from `previous.archive_file`, and only the others count.
UpdateCost update_cost(const Publication& previous, const Publication& next);

// One line per figure, for operators.
std::string update_cost_text(const UpdateCost& cost);

// {"from_version","to_version","files_changed","files_added","files_removed","full_update_bytes",
//  "partial_update_bytes","changed_entry_bytes","directory_bytes"}, with "chunked_update_bytes",
//  "files_from_chunks","chunk_bytes","block_group_bytes","whole_entry_bytes","chunk_index_bytes" after them
//  when `chunked` is set.
nlohmann::ordered_json update_cost_json(const UpdateCost& cost);

}  // namespace publisher
