// A downloaded and checked client archive that waits until the game is closed to be installed.
#pragma once

#include <filesystem>

#include "downloader/manifest/manifest.h"

namespace downloader {

inline constexpr const char* kUpdateStagedEvent = "update-staged";

struct StagedUpdate {
    std::filesystem::path archive_path;  // inside temp_dir; size and MD5 matched the manifest
    Manifest manifest;                   // the run's manifest, HD map entries already removed
    std::filesystem::path temp_dir;      // the run's temporary folder
};

}  // namespace downloader
