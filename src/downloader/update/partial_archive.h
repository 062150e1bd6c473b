// An update that fetches only what changed: the archive's directory and the needed entries by byte range,
// packed into a small archive of their own that the ordinary extraction unpacks with all its rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/inventory/known_digests.h"
#include "downloader/manifest/manifest.h"
#include "downloader/net/http_client.h"
#include "downloader/update/directory_fetch.h"
#include "downloader/update/mode_changes.h"
#include "runtime/event_sink.h"
#include "runtime/result.h"

namespace downloader {

// Appended to the archive name for the small archive in the temporary folder.
inline constexpr std::string_view kPartialArchiveSuffix = ".partial.zip";

struct PartialArchive {
    std::filesystem::path path;
    // Entries it holds: the files (and links) the update writes.
    std::size_t entries = 0;
    // Manifest files among them.
    std::size_t files = 0;
    // Bytes fetched for it, the directory included.
    std::uint64_t fetched_bytes = 0;
    // Files whose bytes stay but whose permission bits the archive records otherwise: the caller sets them
    // once the small archive is unpacked.
    std::vector<ModeChange> mode_changes;
};

// How files the chunk index covers are updated: not from chunks, rebuilt in place, or built into the small
// archive for an install that must not change while the game runs.
enum class ChunkUse { none, in_place, staged };

// Fetches the end of the archive named in `manifest` (same address as the whole download), checks its
// directory against the manifest (archive size, every listed file present with its size), and fetches the
// entries of the files that `local_files` lacks or holds with another digest, plus links whose target on
// disk differs, one range per request. Emits "download-progress" (phase "client") over the bytes it fetches.
// Fails with why this way cannot be used: no range support, ranges that do not match, a directory that
// disagrees, more than half the archive needed, any transfer or file failure, or (when the manifest
// requires SHA-256) a fetched file whose digests differ from the manifest's (check_fetched_entry), found
// before anything is unpacked. The caller then falls back to the whole archive. With `chunks` other than
// none and a chunk index in the manifest, large changed files that the install holds an earlier copy of are
// first built from their chunks (chunked_files.h), fetching only the chunks the copy lacks: in place, or
// (staged) as stored entries at the front of the small archive, so that unpacking it later places them like
// every other entry; any trouble with the index leaves those files to the whole-entry fetch; `known` records
// the digests of the files built in place. Files whose bytes are current but whose recorded mode changed are
// answered in `mode_changes`, or, when the archive is staged (the install must stay as it is until it is
// applied), fetched like changed files.
runtime::Result<PartialArchive> fetch_partial_archive(
    HttpClient& client, std::string_view cdn_base, const Manifest& manifest, const FileMap& local_files,
    const std::filesystem::path& install_dir, const std::filesystem::path& temp_dir,
    runtime::EventSink& events, ChunkUse chunks = ChunkUse::none, KnownDigests* known = nullptr);

}  // namespace downloader
