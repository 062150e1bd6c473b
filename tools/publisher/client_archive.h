// Writing the client archive: one Deflate ZIP file of the whole client, Unix modes and links kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "publisher/chunked_entry.h"
#include "publisher/file_digests.h"
#include "runtime/result.h"

namespace publisher {

// One archive entry: the regular file `name` below the published folder, or a symbolic link when
// `link_target` is set.
struct ArchiveItem {
    std::string name;
    std::optional<std::string> link_target;
    // Permission bits (07777); links are always stored as 0120777.
    std::uint32_t permissions = 0644;
    // The size the walk saw; the archive and the manifest take the size read.
    std::uint64_t size = 0;
    // When set, the file is stored in these chunks (chunked_entry.h) rather than compressed whole.
    ChunkedFile* chunked = nullptr;
};

// Told each regular file's digests (not the chunked ones', which are taken when the file is cut) as its
// entry is written, from the one read that compresses it.
using FileDigested = std::function<void(const ArchiveItem& item, FileDigests digests)>;

// Writes `items` in the given order to `archive`, files read from below `root`: files Deflate-compressed at
// the best level, links stored, the Unix mode in the upper 16 bits of the external attributes, ZIP64 where
// sizes, offsets or the entry count need it. The archive is written beside `archive` and renamed at the end,
// so a failure leaves no half archive; what is held per entry is its directory record. Fails with
// kUnreadable + path + ": " + description for a file that cannot be read, else "Failed to write archive: "
// + description.
runtime::Status write_client_archive(const std::filesystem::path& archive, const std::filesystem::path& root,
                                     const std::vector<ArchiveItem>& items, const FileDigested& digested);

}  // namespace publisher
