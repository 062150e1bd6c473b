// Checking an entry fetched by range against the manifest before anything is unpacked from it: the ranges
// are not covered by the whole archive's digest, so a file the manifest requires a SHA-256 for is decoded
// once and its digests compared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "downloader/archive/zip_directory.h"
#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view kFetchedEntryMismatchPrefix =
    "a fetched file disagrees with the manifest: ";

// Decodes `entry`, whose local header lies at `header_offset` of the archive file `fd`, and compares its
// MD5 and SHA-256 with `expected` (the manifest's record of `path`). Fails with the reader's text when the
// entry cannot be decoded, or "a fetched file disagrees with the manifest: <path>: expected SHA-256 H, got G"
// (or "expected H, got G" for the MD5).
runtime::Status check_fetched_entry(int fd, std::uint64_t header_offset, const ZipDirectoryEntry& entry,
                                    const std::string& path, const ManifestEntry& expected);

}  // namespace downloader
