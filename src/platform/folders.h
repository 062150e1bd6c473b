// Where the client, its settings and the HD map data live on the player's machine. Composes paths; the one
// thing read from disk is the record of an install folder the player chose (install_location.h).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/platform_key.h"
#include "runtime/result.h"

namespace platform {

inline constexpr const char* kNoDataDirError = "Failed to resolve local data directory";
inline constexpr const char* kNoHomeDirError = "Failed to resolve home directory";
// The launcher's own folder inside the per-user data folder, and its log folder inside that.
inline constexpr const char* kLauncherDataFolderName = "com.quorvin.launcher";
inline constexpr const char* kLogsFolderName = "logs";

// The user's folders as the platform's lookup reports them; nothing where the lookup found none.
struct UserFolders {
    std::optional<std::filesystem::path> home;
    // The per-user application-data folder: ~/Library/Application Support on macOS, the XDG data folder
    // on Linux, %APPDATA% on Windows.
    std::optional<std::filesystem::path> data;
};

// Looks the folders up from the environment (HOME, XDG_DATA_HOME, APPDATA) the way the platform does.
UserFolders user_folders_from_environment(Platform platform);

// <data>/Quorvin/orvik; fails with kNoDataDirError when there is no data folder.
runtime::Result<std::filesystem::path> client_install_dir(Platform platform, const UserFolders& folders);
// The game client's own settings folder; fails with kNoHomeDirError when there is no home folder.
runtime::Result<std::filesystem::path> otclient_config_dir(Platform platform, const UserFolders& folders);
// The HD map folder inside a client installation.
std::filesystem::path hdmap_dir(Platform platform, const std::filesystem::path& install_dir);

// <data>/com.quorvin.launcher: the launcher's settings, records and logs; fails with kNoDataDirError.
runtime::Result<std::filesystem::path> launcher_data_dir(Platform platform, const UserFolders& folders);

// The same three for the platform in force and the folders of this process's environment. The install
// folder is the "orvik" folder of the game folder the player chose when the launcher's data folder records
// one (install_location.h), else the default above;
// it is read again on every call, so a move is followed at once. Fails with kNoDataDirError, or with the
// record's read error when a recorded choice cannot be read.
runtime::Result<std::filesystem::path> client_install_dir();
// The default install folder of this process (the composition above), whatever was chosen.
runtime::Result<std::filesystem::path> default_client_install_dir();
runtime::Result<std::filesystem::path> otclient_config_dir();
std::filesystem::path hdmap_dir(const std::filesystem::path& install_dir);
runtime::Result<std::filesystem::path> launcher_data_dir();
// <launcher data folder>/logs, where the native side writes its log file.
runtime::Result<std::filesystem::path> launcher_logs_dir();

}  // namespace platform
