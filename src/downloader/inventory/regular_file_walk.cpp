// Directory walk on opendir/readdir: one open folder at a time, whatever the depth.
#include "downloader/inventory/regular_file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

namespace downloader {
namespace {

enum class EntryKind { regular_file, folder, other };

struct FolderEntry {
    std::string name;
    EntryKind kind;
};

EntryKind kind_of(const std::string& full_path, unsigned char dirent_type) {
    switch (dirent_type) {
        case DT_REG:
            return EntryKind::regular_file;
        case DT_DIR:
            return EntryKind::folder;
        case DT_UNKNOWN:
            break;
        default:
            return EntryKind::other;
    }
    // Some file systems leave the type out of the listing; ask for the entry's own type then.
    struct stat status {};
    if (::lstat(full_path.c_str(), &status) != 0) return EntryKind::other;
    if (S_ISREG(status.st_mode)) return EntryKind::regular_file;
    if (S_ISDIR(status.st_mode)) return EntryKind::folder;
    return EntryKind::other;
}

// The folder's entries with their kinds, or nothing when it cannot be opened as a folder without following a
// link. The listing is read whole so that no folder stays open while its subfolders are walked.
std::vector<FolderEntry> list_folder(const std::string& folder_path, bool follow_link) {
    std::vector<FolderEntry> entries;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    const int fd = ::open(folder_path.c_str(), flags);
    if (fd < 0) return entries;
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        ::close(fd);
        return entries;
    }
    std::string entry_path;
    while (const dirent* entry = ::readdir(folder)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        entry_path.assign(folder_path).append("/").append(name);
        entries.push_back({name, kind_of(entry_path, entry->d_type)});
    }
    ::closedir(folder);
    return entries;
}

void walk_folder(const std::string& folder_path, std::string& relative, bool is_root,
                 const RegularFileVisitor& visit) {
    const std::vector<FolderEntry> entries = list_folder(folder_path, is_root);
    std::string entry_path;
    for (const FolderEntry& entry : entries) {
        if (entry.kind == EntryKind::other) continue;
        const std::size_t relative_length = relative.size();
        if (!relative.empty()) relative.push_back('/');
        relative.append(entry.name);
        entry_path.assign(folder_path).append("/").append(entry.name);
        if (entry.kind == EntryKind::regular_file) {
            visit(entry_path, relative);
        } else {
            walk_folder(entry_path, relative, false, visit);
        }
        relative.resize(relative_length);
    }
}

}  // namespace

void walk_regular_files(const std::filesystem::path& root, const RegularFileVisitor& visit) {
    std::string relative;
    // The root itself may be reached through a link (an install folder moved elsewhere); nothing below it is.
    walk_folder(root.native(), relative, true, visit);
}

}  // namespace downloader
