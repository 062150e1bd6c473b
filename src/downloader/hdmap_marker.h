// The marker "atlas.json" in the HD map folder: the revision the folder last matched completely.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view hdmap_marker_name = "atlas.json";
inline constexpr std::string_view hdmap_marker_write_error_prefix = "failed to write marker: ";

// The marker's "rev" when the marker can be read, is JSON and holds a text "rev"; nothing otherwise.
std::optional<std::string> read_hdmap_marker(const std::filesystem::path& hdmap_folder);

// Writes {"rev":…} compactly (no spaces, no line break), replacing any earlier marker. Fails with
// "failed to write marker: " and the system's description.
runtime::Status write_hdmap_marker(const std::filesystem::path& hdmap_folder, std::string_view rev);

// Deletes the marker; a marker that cannot be deleted is left alone.
void remove_hdmap_marker(const std::filesystem::path& hdmap_folder);

}  // namespace downloader
