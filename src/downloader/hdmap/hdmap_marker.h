// The marker "atlas.json" in the HD map folder: the revision the folder last matched completely.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/files/folder_handle.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view hdmap_marker_name = "atlas.json";
inline constexpr std::string_view hdmap_marker_write_error_prefix = "failed to write marker: ";
// A marker is a few dozen bytes; anything longer than this is not one and is not read.
inline constexpr std::size_t hdmap_marker_max_size = 64 * 1024;

// The marker's "rev" when the marker is a regular file (not a link, folder or device) of at most
// hdmap_marker_max_size bytes, is JSON and holds a text "rev"; nothing otherwise.
std::optional<std::string> read_hdmap_marker(const FolderHandle& hdmap_folder);
std::optional<std::string> read_hdmap_marker(const std::filesystem::path& hdmap_folder);

// Writes {"rev":…} compactly (no spaces, no line break) under a temporary name and renames it over any
// earlier marker. Fails with "failed to write marker: " and the system's description.
runtime::Status write_hdmap_marker(const FolderHandle& hdmap_folder, std::string_view rev);
runtime::Status write_hdmap_marker(const std::filesystem::path& hdmap_folder, std::string_view rev);

// Deletes the marker (a link of that name is deleted, not followed); a marker that cannot be deleted, a
// folder for one, is left alone.
void remove_hdmap_marker(const FolderHandle& hdmap_folder);

}  // namespace downloader
