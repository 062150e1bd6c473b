// Unpacking the client archive (a ZIP file) over the install folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "downloader/archive/zip_directory.h"
#include "downloader/inventory/known_digests.h"
#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace downloader {

class FileDigestQueue;

// What the manifest lets an archive write. A regular-file entry whose path is listed may hold at most the
// listed size; the bytes of the other regular-file entries together may not pass `unlisted_budget` (the
// manifest's total file size). Links and folders take no budget. A path is listed as it lands without links
// on the way ("a/../c.txt" is "c.txt").
struct ExtractionLimits {
    const FileMap* listed = nullptr;
    std::uint64_t unlisted_budget = UINT64_MAX;
    // Placed files are recorded with their SHA-256 beside the MD5 (the manifest requires it).
    bool digest_sha256 = false;
    // Regular-file entries whose path `listed` lacks are passed over: the install folder holds only the files
    // its manifest lists (an update by range never fetches the others, whose bytes nothing vouches for).
    bool listed_files_only = false;
};

// The limits a manifest's file list sets, writing listed files only; `sha256_required` as the manifest says.
ExtractionLimits limits_for(const FileMap& files, bool sha256_required = false);

// The permission bits an unpacked game file gets from the mode an archive records: the owner can always read
// it; setuid, setgid, sticky and the write bits of group and others are dropped.
unsigned game_file_mode(std::uint32_t mode);

// The permission bits a regular file unpacked from an entry ends with: game_file_mode of its recorded mode,
// else 0666 less the process's file creation mask; empty when that mask cannot be read.
std::optional<unsigned> unpacked_file_permissions(std::uint8_t host, std::uint32_t attributes);

// The Unix mode recorded for an entry, if any: Unix hosts keep it in the upper 16 bits, MS-DOS hosts get one
// derived from the folder (0x10) and read-only (0x01) attribute bits.
std::optional<std::uint32_t> entry_mode(std::uint8_t host, std::uint32_t attributes);

// Writes every usable entry of the ZIP archive below `destination`, in central-directory order. Every file is
// reached through an open handle of `destination` with resolution kept beneath it, and written under a
// temporary name that is then renamed over the old file. Entries whose names (NUL bytes included) or links
// would lead outside `destination` are skipped silently; once all entries are written, links that together
// lead outside are removed. Archives whose entries overlap are refused before anything is written. Blocking.
// The first failure ends the extraction with one text ("Failed to open zip: ", "Invalid zip archive: ", "Zip
// entry error: ", "Failed to create dir: ", "Failed to create parent dir: ", "Failed to read symlink target:
// ", "Failed to create symlink: ", "Failed to create file: ", "Failed to extract file: ", "Archive entry too
// large: " or "Archive holds more unlisted data than the manifest's total of " + description); files already
// replaced stay replaced. With `written`, every regular file placed is recorded there with the MD5 of the
// bytes written to it, and every file replaced is forgotten.
runtime::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            const ExtractionLimits& limits = {}, KnownDigests* written = nullptr);

// Waits until the archive file holds at least its first `length` bytes and answers its descriptor (kept open
// by the caller); fails with why those bytes will not come.
using ArchiveBytes = std::function<runtime::Result<int>(std::uint64_t length)>;

// Unpacks an archive while it is still being written: `directory` is its central directory, fetched ahead,
// and each entry is read through `bytes` once the file holds everything up to the next entry's local header
// (or the directory). The rules and texts are extract_zip's; entries sharing bytes fail before anything is
// written ("Invalid zip archive: "), an entry whose data runs into the next one when it is reached ("Zip
// entry error: ", as does a failure `bytes` reports). With `digests`, every regular file placed is handed
// to it to be recorded with the MD5 of its bytes, and every file replaced is forgotten there. Blocking.
runtime::Status extract_arriving_zip(const ZipDirectory& directory, const ArchiveBytes& bytes,
                                     const std::filesystem::path& destination,
                                     const ExtractionLimits& limits = {}, FileDigestQueue* digests = nullptr);

// Runs extract_zip on a thread of its own and returns its result; a job that ends without a result gives
// "Extraction task failed: " + description.
runtime::Status extract_archive(const std::filesystem::path& archive,
                                const std::filesystem::path& destination, const ExtractionLimits& limits = {},
                                KnownDigests* written = nullptr);

// Runs `job` on a thread of its own and waits for it; an exception it throws (or a thread that cannot be
// started) gives "Extraction task failed: " + description.
runtime::Status run_extraction_task(std::function<runtime::Status()> job);

}  // namespace downloader
