// Which entries of the client archive an update needs, and the byte ranges that hold them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/archive/zip_directory.h"
#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace downloader {

// Ranges closer than this are fetched as one: a request costs about as much as this many bytes.
inline constexpr std::uint64_t kRangeMergeGap = 64 * 1024;

// One request: `length` bytes from `offset`, holding the spans of `entries` (indexes in directory order).
struct FetchRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::vector<std::size_t> entries;
    bool operator==(const FetchRange&) const = default;
};

struct PartialPlan {
    // Entries to write, in directory order (the order full extraction writes them in).
    std::vector<std::size_t> entries;
    // In offset order, without overlaps.
    std::vector<FetchRange> ranges;
    std::uint64_t fetch_bytes = 0;
};

// The install path an entry writes, as the extractor places it: "\" read as "/", "." and ".." parts
// resolved; empty for entries the extractor skips (unsafe names) and for folder entries.
std::string entry_install_path(std::string_view stored_name);

// True for entries recorded as symbolic links.
bool is_link_entry(const ZipDirectoryEntry& entry);

// Plans an update of the files in `needed` (manifest paths that are missing or differ on disk). Every
// manifest file must be written by a regular-file entry of the size the manifest gives (the last entry of
// that path, as in full extraction); link entries for which `link_is_current` answers false are written
// too. Fails with why the archive cannot be updated this way: a manifest file without its entry, a size
// that disagrees, or more than half the archive to fetch.
runtime::Result<PartialPlan> plan_partial_update(
    const std::vector<ZipDirectoryEntry>& entries, const std::vector<ZipEntrySpan>& spans,
    const FileMap& manifest_files, const std::set<std::string>& needed,
    const std::function<bool(const ZipDirectoryEntry&)>& link_is_current, std::uint64_t archive_size);

}  // namespace downloader
