// Folder composition per platform.
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/install_location.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Turns environment variables and the password database into a set of per-user folders, then
// composes the client, settings and launcher paths from it. Functions given both a platform and a
// folder set only join paths; their overloads without them look both up afresh on each call and
// forward. A lookup that finds nothing travels as an empty optional until a composing function
// turns it into an error. The client_install_dir without parameters also consults the recorded
// choice before it falls back to the default.
std::optional<fs::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<fs::path> home_folder() {
    // An empty or relative HOME counts as missing, so it too leads to the password database.
    if (auto home = absolute_env_path("HOME")) return home;
    // No usable HOME: ask the password database, as the system's own lookup does.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fallback size. The strings of
    // the entry lie in this buffer, so it must live until pw_dir has been copied.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives a return of 0 with `found` still null, so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

}  // namespace

UserFolders user_folders_from_environment(Platform platform) {
    UserFolders folders;
    folders.home = home_folder();
    switch (platform) {
        case Platform::MacOS:
            if (folders.home) folders.data = *folders.home / "Library" / "Application Support";
            break;
        case Platform::Linux:
            // With HOME=/home/ann, a relative XDG_DATA_HOME such as "data" is ignored and the
            // result is /home/ann/.local/share.
            folders.data = absolute_env_path("XDG_DATA_HOME");
            if (!folders.data && folders.home) folders.data = *folders.home / ".local" / "share";
            break;
        case Platform::Windows:
            // Home is no substitute here: without APPDATA the data folder stays empty, and
            // client_install_dir fails.
            folders.data = absolute_env_path("APPDATA");
            break;
    }
    return folders;
}

runtime::Result<fs::path> client_install_dir(Platform, const UserFolders& folders) {
    if (!folders.data) return runtime::fail(kNoDataDirError);
    return *folders.data / "Quorvin" / "orvik";
}

runtime::Result<fs::path> otclient_config_dir(Platform platform, const UserFolders& folders) {
    if (!folders.home) return runtime::fail(kNoHomeDirError);
    switch (platform) {
        case Platform::MacOS:
            return *folders.home / "Library" / "Application Support" / "otclient";
        case Platform::Linux:
            return *folders.home / ".otclient";
        case Platform::Windows:
            if (folders.data) return *folders.data / "otclient";
            return *folders.home / "AppData" / "Roaming" / "otclient";
    }
    // Reached only by a value outside the three enumerators, since each case returns.
    return runtime::fail(kNoHomeDirError);
}

fs::path hdmap_dir(Platform platform, const fs::path& install_dir) {
    if (platform == Platform::MacOS) {
        return install_dir / "Orvik.app" / "Contents" / "Resources" / "data" / "hdmap";
    }
    return install_dir / "data" / "hdmap";
}

runtime::Result<fs::path> launcher_data_dir(Platform, const UserFolders& folders) {
    if (!folders.data) return runtime::fail(kNoDataDirError);
    return *folders.data / kLauncherDataFolderName;
}

runtime::Result<fs::path> launcher_data_dir() {
    auto platform = active_platform();
    return launcher_data_dir(platform, user_folders_from_environment(platform));
}

runtime::Result<fs::path> launcher_logs_dir() {
    auto data = launcher_data_dir();
    if (!data) return data;
    return *data / kLogsFolderName;
}

runtime::Result<fs::path> client_install_dir() {
    auto platform = active_platform();
    const auto folders = user_folders_from_environment(platform);
    auto data = launcher_data_dir(platform, folders);
    if (!data) return data;
    auto chosen = read_install_location(*data);
    if (!chosen) return runtime::fail(chosen.error());
    // The outer result was tested above; this tests the optional inside. A chosen /games/q gives
    // /games/q/orvik.
    if (*chosen) return install_dir_in(**chosen);
    return client_install_dir(platform, folders);
}

runtime::Result<fs::path> default_client_install_dir() {
    auto platform = active_platform();
    return client_install_dir(platform, user_folders_from_environment(platform));
}

runtime::Result<fs::path> otclient_config_dir() {
    auto platform = active_platform();
    return otclient_config_dir(platform, user_folders_from_environment(platform));
}

fs::path hdmap_dir(const fs::path& install_dir) {
    return hdmap_dir(active_platform(), install_dir);
}

}  // namespace platform
