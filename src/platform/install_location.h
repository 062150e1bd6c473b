// The game folder the player chose, kept in the launcher's data folder. A game folder belongs to the launcher
// whole: the client is installed in its "orvik" folder, and the run's temporary folder and the lock files lie
// beside that, inside the game folder, so nothing of the player's around it is ever touched. Without a record
// the default install folder (<data>/Quorvin/orvik) is in force.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/result.h"

namespace platform {

inline constexpr std::string_view kInstallLocationFileName = "install_location.json";
// The install folder's name inside a game folder.
inline constexpr std::string_view kInstallFolderName = "orvik";
inline constexpr std::string_view kReadInstallLocationError = "Failed to read the chosen install folder: ";
inline constexpr std::string_view kWriteInstallLocationError = "Failed to save the chosen install folder: ";
// The record holds one path; anything larger is not one.
inline constexpr std::uint64_t kInstallLocationMaxBytes = 16 * 1024;

// The game folder recorded in `launcher_data_dir`/install_location.json, nothing when there is no record.
// Fails with kReadInstallLocationError + the reason when the record cannot be read, is not exactly
// {"format": "quorvin-install-location", "version": 1, "path": absolute path}, or is too large: a record the
// launcher does not understand is never replaced by a guess, which could install a second copy elsewhere.
runtime::Result<std::optional<std::filesystem::path>> read_install_location(
    const std::filesystem::path& launcher_data_dir);

// Records the game folder `folder` (absolute, normal form) by replace-by-rename. Fails with
// kWriteInstallLocationError.
runtime::Status write_install_location(const std::filesystem::path& launcher_data_dir,
                                       const std::filesystem::path& folder);

// Removes the record, so the default folder is in force again. Fails with kWriteInstallLocationError.
runtime::Status clear_install_location(const std::filesystem::path& launcher_data_dir);

// The install folder inside the game folder `game_folder`.
std::filesystem::path install_dir_in(const std::filesystem::path& game_folder);

}  // namespace platform
