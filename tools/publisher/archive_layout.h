// Where the entries of a published ZIP archive lie, read from its central directory, so the bytes a player
// fetches for some of its entries can be told.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "downloader/archive/zip_directory.h"
#include "runtime/result.h"

namespace publisher {

struct ArchiveEntryRecord {
    std::string name;
    std::uint32_t crc32 = 0;
    // Uncompressed length.
    std::uint64_t size = 0;
    // Carries the Unix mode in its upper 16 bits, so a link or a mode change shows.
    std::uint32_t external_attributes = 0;
    // Where its local header starts.
    std::uint64_t offset = 0;
    // Local header, compressed data and data descriptor: the bytes from `offset` up to the next entry or the
    // central directory.
    std::uint64_t span = 0;
};

struct ArchiveLayout {
    std::uint64_t archive_size = 0;
    // Where the central directory starts; everything from here to the end is directory and end records.
    std::uint64_t directory_offset = 0;
    // In central directory order.
    std::vector<ArchiveEntryRecord> entries;

    std::uint64_t directory_bytes() const { return archive_size - directory_offset; }
};

// The largest central directory read (a client of 100,000 files needs about 10 MiB): the launcher's own
// bound.
inline constexpr std::uint64_t max_central_directory_bytes = downloader::kMaxCentralDirectorySize;

// Reads the end records (ZIP64 where present) and the central directory of `archive` with the launcher's own
// reader (downloader::read_zip_directory), so the cost report sees an archive exactly as a player's launcher
// does. Fails with "Cannot read the central directory of " + path + ": " + reason when the archive cannot be
// opened ("cannot open the file") or that reader refuses it: no end record, several disks, a directory larger
// than max_central_directory_bytes, records that lie outside the file or overlap.
runtime::Result<ArchiveLayout> read_archive_layout(const std::filesystem::path& archive);

}  // namespace publisher
