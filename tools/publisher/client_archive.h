// Writing the client archive: one Deflate ZIP file of the whole client, Unix modes and links kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "publisher/chunked_entry.h"
#include "runtime/result.h"

namespace publisher {

// One archive entry: a regular file read from `source`, or a symbolic link when `link_target` is set.
struct ArchiveItem {
    std::string name;
    std::filesystem::path source;
    std::optional<std::string> link_target;
    // Permission bits (07777); links are always stored as 0120777.
    std::uint32_t permissions = 0644;
    // When set, the file is stored in these chunks (chunked_entry.h) rather than compressed by libzip.
    ChunkedFile* chunked = nullptr;
};

// Writes `items` in the given order to `archive` with libzip: files Deflate-compressed, links stored, the
// Unix mode in the upper 16 bits of the external attributes, ZIP64 where sizes or counts need it. libzip
// writes beside `archive` and renames at the end, so a failure leaves no half archive. Fails with
// "Failed to write archive: " + description.
runtime::Status write_client_archive(const std::filesystem::path& archive,
                                     const std::vector<ArchiveItem>& items);

}  // namespace publisher
