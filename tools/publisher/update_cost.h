// What an update from the previous publication costs a player: which files differ, and the bytes of fetching
// the whole new archive against fetching only its changed entries and its central directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "downloader/manifest/manifest.h"
#include "publisher/archive_layout.h"

namespace publisher {

// A publication as it lies in the output folder: its manifest and the layout of the archive it names.
struct Publication {
    downloader::Manifest manifest;
    ArchiveLayout archive;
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

    std::uint64_t partial_update_bytes() const { return changed_entry_bytes + directory_bytes; }
};

// Compares the archives entry by entry (files and links alike). An entry has changed when its CRC-32, length
// or mode differs, or when both manifests list it with different MD5s.
UpdateCost update_cost(const Publication& previous, const Publication& next);

// One line per figure, for operators.
std::string update_cost_text(const UpdateCost& cost);

// {"from_version","to_version","files_changed","files_added","files_removed","full_update_bytes",
//  "partial_update_bytes","changed_entry_bytes","directory_bytes"}
nlohmann::ordered_json update_cost_json(const UpdateCost& cost);

}  // namespace publisher
