// Whether a folder may be the game folder (install_location.h): the refusals, each with its own sentence, and
// the free space there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/manifest/manifest.h"
#include "platform/platform_key.h"

namespace commands::location {

inline constexpr std::string_view kNotFullPathRefusal = "Type the full path of a folder, starting with /.";
inline constexpr std::string_view kInsideDataRefusal =
    "This folder is inside the launcher's own data folder. Choose another one.";
inline constexpr std::string_view kSystemFolderRefusal =
    "This is a system folder. Choose a folder of your own.";
inline constexpr std::string_view kNotWritableRefusal =
    "You cannot write to this folder. Choose one you own.";
inline constexpr std::string_view kNotAFolderRefusal = "This is a file, not a folder.";
inline constexpr std::string_view kNotEmptyRefusal =
    "This folder holds other files. Choose an empty folder or one that holds the game.";
inline constexpr std::string_view kMoveTargetNotEmptyRefusal = "The new folder must be empty.";
inline constexpr std::string_view kSameFolderRefusal = "The game is already in this folder.";
inline constexpr std::string_view kInsideInstallRefusal =
    "The new folder cannot be inside the game's current folder.";

// What the folder is for: chosen before the first install (it may already hold the game), or the target of
// moving an existing install (it must not exist yet or be empty). A folder holding nothing but a launcher's
// lock files (left from an earlier use) counts as empty.
enum class LocationUse { choose, move_to };

struct LocationContext {
    platform::Platform platform = platform::Platform::Linux;
    // The launcher's own data folder (records, logs, settings).
    std::filesystem::path launcher_data_dir;
    // The install folder in force now (its parent is the game folder in force).
    std::filesystem::path current_install_dir;
    // The files of the last verified manifest: a game folder whose install folder holds each of them with its
    // size, and which holds nothing but launcher items, holds the game. Null without a verified manifest.
    const downloader::FileMap* verified_files = nullptr;
    LocationUse use = LocationUse::choose;
};

struct LocationCheck {
    // The folder in normal form ("" when the text was no full path).
    std::filesystem::path folder;
    // The sentence that refuses it; nothing when it may be used.
    std::optional<std::string> refusal;
    // Room for an ordinary user on its file system (of its nearest existing parent); 0 when unknown.
    std::uint64_t free_bytes = 0;
    // It exists and its install folder holds every file of the last verified manifest with its size.
    bool holds_game = false;
};

// Checks `requested` (the player's text) for `context.use`. Reads only the folder's own entries and, to tell
// whether it holds the game, the size of each verified file in it; never creates or changes anything.
LocationCheck check_install_location(std::string_view requested, const LocationContext& context);

// Whether `path` is `folder` or lies below it (both in normal form, compared part by part).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The room free for an ordinary user on the file system of `folder` or of its nearest existing parent; 0
// when it cannot be asked.
std::uint64_t free_bytes_at(const std::filesystem::path& folder);

}  // namespace commands::location
