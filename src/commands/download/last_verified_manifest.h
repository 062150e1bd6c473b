// The manifest of the last run that ended with every client file verified, kept in the launcher's data
// folder so that a complete install stays playable while the CDN cannot be reached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "downloader/inventory/known_digests.h"
#include "downloader/manifest/manifest.h"
#include "downloader/signing/content_trust.h"
#include "runtime/result.h"

namespace commands::download {

inline constexpr std::string_view kLastVerifiedManifestName = "last_verified_manifest.json";
inline constexpr std::string_view kWriteLastVerifiedError = "Failed to save the last verified manifest: ";
inline constexpr std::string_view kReadLastVerifiedError = "Failed to read the last verified manifest: ";
// A larger file is refused: published manifests stay far below this.
inline constexpr std::uint64_t kLastVerifiedManifestMaxBytes = 64ull << 20;

// Writes `manifest` (the CDN's manifest format) to `data_dir`/last_verified_manifest.json through a sibling
// temporary file that is flushed and renamed over it, so a crash leaves the old or the new record. Creates
// `data_dir` when missing. Fails with "Failed to save the last verified manifest: " and the system's reason.
runtime::Status write_last_verified_manifest(const std::filesystem::path& data_dir,
                                             const downloader::Manifest& manifest);

// The record, or nothing when there is none. Fails with "Failed to read the last verified manifest: " when
// it is not a regular file, is larger than kLastVerifiedManifestMaxBytes, cannot be read or is no manifest.
runtime::Result<std::optional<downloader::Manifest>> read_last_verified_manifest(
    const std::filesystem::path& data_dir);

// With content keys in `trust`, the client version the stored copy's signature names, verified over the
// stored bytes without parsing them: the floor below which nothing may be installed. 0 when there is no
// record or no key is configured; fails as above when the copy cannot be read or its signature does not
// verify.
runtime::Result<std::uint32_t> last_verified_signed_version(const std::filesystem::path& data_dir,
                                                            const downloader::ContentTrust& trust);

// True when a record listing at least one file exists in `data_dir` and every file it lists is in
// `install_dir` with its size and digest (files beyond the list are allowed). Every failure answers false.
// Files the digest record beside it holds, left as they were when recorded, are not read again.
bool installed_client_matches_last_verified(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& install_dir);

// Whether every file `verified` (a record read above) lists is in `install_dir` with its size and digest,
// taking the digests in `known` for files left as they were when recorded (the digest record of the last
// verified run) and recording there what it reads; with SHA-256 when `verified` requires it. A record without
// files answers false. The files it read go to `read`, when given (left empty when the folder was not read).
bool installed_client_matches(const downloader::Manifest& verified, const std::filesystem::path& install_dir,
                              downloader::KnownDigests& known, downloader::FileMap* read = nullptr);

// Sent by "start_download" before it asks the CDN anything, when the installed client is the one the last
// verified run left: the page may offer Play at once and stop the check to play. Payload {"files": N}.
inline constexpr const char* kInstallVerifiedEvent = "install-verified";

// The archive size of the last verified manifest in the launcher's data folder: what a repair downloads
// again. Nothing when there is no readable record.
std::optional<std::uint64_t> last_verified_archive_size();

// The same for the launcher's data folder and the client install folder of this process; behind the update
// lock, so it never looks at a half-updated folder. The "check_installed_client" command.
bool check_installed_client();

}  // namespace commands::download
