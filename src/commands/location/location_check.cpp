// The rules for a folder that is to hold the game.
#include "commands/location/location_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <vector>

#include "downloader/files/folder_handle.h"
#include "platform/folder_entries.h"
#include "platform/install_location.h"

namespace commands::location {
namespace fs = std::filesystem;

namespace {

struct SystemFolder {
    std::string_view path;
    // Refused with everything below it, or only the folder itself (the parent of places a player may own).
    bool with_contents;
};

constexpr std::array kLinuxSystemFolders = {
    SystemFolder{"/", false},      SystemFolder{"/usr", true},   SystemFolder{"/etc", true},
    SystemFolder{"/bin", true},    SystemFolder{"/sbin", true},  SystemFolder{"/lib", true},
    SystemFolder{"/lib32", true},  SystemFolder{"/lib64", true}, SystemFolder{"/libx32", true},
    SystemFolder{"/boot", true},   SystemFolder{"/dev", true},   SystemFolder{"/proc", true},
    SystemFolder{"/sys", true},    SystemFolder{"/run", true},   SystemFolder{"/var", true},
    SystemFolder{"/snap", true},   SystemFolder{"/home", false}, SystemFolder{"/mnt", false},
    SystemFolder{"/media", false}, SystemFolder{"/opt", false},  SystemFolder{"/srv", false},
    SystemFolder{"/tmp", false},   SystemFolder{"/root", false},
};

constexpr std::array kMacSystemFolders = {
    SystemFolder{"/", false},      SystemFolder{"/System", true},   SystemFolder{"/Library", true},
    SystemFolder{"/usr", true},    SystemFolder{"/bin", true},      SystemFolder{"/sbin", true},
    SystemFolder{"/etc", true},    SystemFolder{"/private", true},  SystemFolder{"/var", true},
    SystemFolder{"/tmp", false},   SystemFolder{"/dev", true},      SystemFolder{"/cores", true},
    SystemFolder{"/Users", false}, SystemFolder{"/Volumes", false}, SystemFolder{"/Applications", false},
};

constexpr std::array kWindowsSystemFolders = {SystemFolder{"/", false}};

std::span<const SystemFolder> system_folders(platform::Platform platform) {
    switch (platform) {
        case platform::Platform::MacOS:
            return kMacSystemFolders;
        case platform::Platform::Windows:
            return kWindowsSystemFolders;
        case platform::Platform::Linux:
            break;
    }
    return kLinuxSystemFolders;
}

bool is_system_folder(const fs::path& folder, platform::Platform platform) {
    for (const auto& system : system_folders(platform)) {
        const fs::path system_path(system.path);
        if (folder == system_path || (system.with_contents && is_within(folder, system_path))) return true;
    }
    return false;
}

// Without a trailing separator, "." and ".." parts resolved by text.
fs::path normal_form(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

// The real location of `folder`: links in its existing part resolved; `folder` itself when that fails.
fs::path real_form(const fs::path& folder) {
    std::error_code error;
    fs::path real = fs::weakly_canonical(folder, error);
    return error ? folder : normal_form(real);
}

// The folder itself when it exists, else its nearest existing parent.
fs::path nearest_existing(const fs::path& folder) {
    fs::path probe = folder;
    while (true) {
        struct stat info {};
        if (::stat(probe.c_str(), &info) == 0) return probe;
        if (probe == probe.root_path() || !probe.has_parent_path()) return probe;
        probe = probe.parent_path();
    }
}

bool writable_folder(const fs::path& folder) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return false;
    struct statvfs info {};
    return ::statvfs(folder.c_str(), &info) != 0 || (info.f_flag & ST_RDONLY) == 0;
}

// The lock files a launcher leaves in a game folder it used before: such a folder still counts as empty.
bool is_lock_file(const std::string& name) {
    return name == "update.lock" || name == "game.lock";
}

// What a launcher keeps in a game folder beside the install folder.
bool is_launcher_item(const std::string& name) {
    return is_lock_file(name) || name == "temp" || name == "hdmap-keep" ||
           name == platform::kInstallFolderName;
}

// Every listed file is a regular file below `folder` with its listed size.
bool holds_files(const fs::path& folder, const downloader::FileMap& files) {
    if (files.empty()) return false;
    auto handle = downloader::FolderHandle::open(folder);
    if (!handle) return false;
    for (const auto& [relative, entry] : files) {
        auto file = downloader::open_regular_file(*handle, relative);
        if (!file) return false;
        struct stat info {};
        if (::fstat(file->get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != entry.size)
            return false;
    }
    return true;
}

}  // namespace

bool is_within(const fs::path& path, const fs::path& folder) {
    auto part = path.begin();
    for (const auto& folder_part : folder) {
        if (folder_part.empty()) continue;  // a trailing separator
        if (part == path.end() || *part != folder_part) return false;
        ++part;
    }
    return true;
}

std::uint64_t free_bytes_at(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(nearest_existing(folder).c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

LocationCheck check_install_location(std::string_view requested, const LocationContext& context) {
    LocationCheck check;
    const fs::path typed(requested);
    if (requested.empty() || !typed.is_absolute()) {
        check.refusal = std::string(kNotFullPathRefusal);
        return check;
    }
    check.folder = normal_form(typed);
    check.free_bytes = free_bytes_at(check.folder);
    auto refuse = [&](std::string_view sentence) {
        check.refusal = std::string(sentence);
        return check;
    };

    // Each rule is asked of the path as typed and of the place it really leads to through links.
    const fs::path real = real_form(check.folder);
    const fs::path data = normal_form(context.launcher_data_dir);
    const fs::path real_data = real_form(data);
    if (is_within(check.folder, data) || is_within(real, real_data)) return refuse(kInsideDataRefusal);
    if (is_system_folder(check.folder, context.platform) || is_system_folder(real, context.platform))
        return refuse(kSystemFolderRefusal);

    const bool moving = context.use == LocationUse::move_to;
    if (moving) {
        const fs::path current = normal_form(context.current_install_dir);
        const fs::path real_current = real_form(current);
        if (check.folder == current.parent_path() || real == real_current.parent_path())
            return refuse(kSameFolderRefusal);
        if (is_within(check.folder, current) || is_within(real, real_current))
            return refuse(kInsideInstallRefusal);
    }

    struct stat info {};
    const bool exists = ::stat(check.folder.c_str(), &info) == 0;
    if (exists && !S_ISDIR(info.st_mode)) return refuse(kNotAFolderRefusal);
    const fs::path existing = nearest_existing(check.folder);
    struct stat existing_info {};
    if (::stat(existing.c_str(), &existing_info) != 0 || !S_ISDIR(existing_info.st_mode))
        return refuse(kNotAFolderRefusal);
    if (!writable_folder(existing)) return refuse(kNotWritableRefusal);

    if (!exists) return check;
    auto names = platform::folder_entry_names(check.folder);
    if (!names) return refuse(kNotWritableRefusal);
    if (std::all_of(names->begin(), names->end(), is_lock_file)) return check;
    // A game folder holding the game: its install folder with every verified file, and only launcher items.
    check.holds_game = context.verified_files != nullptr &&
                       std::all_of(names->begin(), names->end(), is_launcher_item) &&
                       holds_files(platform::install_dir_in(check.folder), *context.verified_files);
    if (moving) return refuse(kMoveTargetNotEmptyRefusal);
    if (!check.holds_game) return refuse(kNotEmptyRefusal);
    return check;
}

}  // namespace commands::location
