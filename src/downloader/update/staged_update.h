// A downloaded and checked client archive that waits until the game is closed to be installed.
#pragma once

#include <filesystem>

#include "downloader/manifest/manifest.h"

namespace downloader {

inline constexpr const char* kUpdateStagedEvent = "update-staged";

struct StagedUpdate {
    // Inside temp_dir; size and MD5 (and SHA-256, when the manifest requires it) matched the manifest, or,
    // for an update by range, every listed file it holds did.
    std::filesystem::path archive_path;
    // The run's manifest, HD map entries already removed; its sha256_required and SHA-256 texts make the
    // apply check them as the run would have.
    Manifest manifest;
    std::filesystem::path temp_dir;  // the run's temporary folder
};

}  // namespace downloader
