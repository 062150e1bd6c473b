// Comparing an install folder's inventory with the manifest: the up-to-date rule and the post-extraction
// check.
#pragma once

#include <filesystem>
#include <string_view>

#include "downloader/inventory/known_digests.h"
#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view kVerificationFailedPrefix = "Post-extraction verification failed";

// True when every manifest entry has a local entry of the same path with the same digest text. Sizes are not
// compared and files the manifest does not list do not matter; an empty manifest is always up to date. With
// `sha256_required` the SHA-256 texts must agree as well.
bool is_up_to_date(const FileMap& manifest_files, const FileMap& local_files, bool sha256_required = false);

// Fails with "Post-extraction verification failed (N files): a; b; c; d; e" when any manifest entry is
// missing from `local_files` ("x: missing after extraction") or has another digest ("x: expected H, got G").
// N counts every failure; the first five in path order are listed. With `sha256_required` a file whose MD5
// agrees but whose SHA-256 does not fails too ("x: expected SHA-256 H, got G").
runtime::Status check_install(const FileMap& manifest_files, const FileMap& local_files,
                              bool sha256_required = false);

// check_install of the folder `root` an extraction has just written, without an inventory of it: each
// manifest file is looked up where it should be, through folders that are no links, and must be a regular
// file there (else "missing after extraction"); its digests are those `written` recorded for it as it is,
// else it is read. The same verdicts and texts as check_install over read_local_files(root, &written), while
// no second list of every file is held.
runtime::Status check_unpacked(const FileMap& manifest_files, const std::filesystem::path& root,
                               const KnownDigests& written, bool sha256_required = false);

}  // namespace downloader
