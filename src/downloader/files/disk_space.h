// Room on disk for what a run is about to write, checked before anything is fetched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view kNotEnoughSpacePrefix = "Not enough disk space: need ";

// `bytes` more will be written below `folder` (which may not exist yet: its nearest existing parent counts).
struct SpaceNeed {
    std::filesystem::path folder;
    std::uint64_t bytes = 0;
};

// Adds up the needs that fall on the same file system and compares each sum with the room free there for an
// ordinary user. Fails with "Not enough disk space: need 1.2 GB, 300 MB free in <folder>" (the first folder
// of that file system); a folder whose file system cannot be asked is passed over.
runtime::Status check_disk_space(const std::vector<SpaceNeed>& needs);

// What replacing the local files by the manifest's adds on disk: every listed file's size less the size of
// the file it replaces (never below zero), plus the largest listed file, which exists twice while it replaces
// its old self.
std::uint64_t growth_of_install(const FileMap& manifest_files, const FileMap& local_files);

// "512 bytes", "12 KB", "300 MB", "1.2 GB" (decimal units).
std::string describe_size(std::uint64_t bytes);

}  // namespace downloader
