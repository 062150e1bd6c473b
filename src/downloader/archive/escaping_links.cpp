// A walk over the install folder through folder descriptors, checking each link it meets.
#include "downloader/archive/escaping_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>

#include "downloader/archive/safe_path.h"
#include "downloader/files/folder_handle.h"

namespace downloader {
namespace fs = std::filesystem;
namespace {

// Removing one link can turn another (that pointed through it) outwards or inwards; a few passes settle it.
constexpr int max_passes = 8;

// One symbolic link met by the walk: its path below the root with "/" between parts, and its
// target text exactly as stored, not resolved.
struct FoundLink {
    std::string relative;
    std::string target;
};

// readlinkat cuts a long target short without an error, so a result that fills the buffer may be
// incomplete. A 300-byte target fills the first 256 bytes, the buffer doubles to 512, and the
// second call returns 300, which fits.
std::optional<std::string> read_link_at(int folder, const char* name) {
    std::string target(256, '\0');
    while (true) {
        ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Walks with a stack of folder paths still to list instead of recursion, "" being the root itself.
// A folder that cannot be opened or listed is skipped, so its links are missing from the result.
std::vector<FoundLink> find_links(const FolderHandle& root) {
    std::vector<FoundLink> links;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string folder = std::move(pending.back());
        pending.pop_back();
        // O_NOFOLLOW makes the open fail if a listed subfolder has since been replaced by a link.
        auto opened = folder.empty() ? root.open_beneath("", O_RDONLY | O_DIRECTORY)
                                     : root.open_beneath(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!opened) continue;
        DIR* listing = ::fdopendir(opened->get());
        if (listing == nullptr) continue;
        // After fdopendir succeeds the stream owns the descriptor and closedir closes it; without
        // the release it would be closed twice.
        const int fd = opened->release();
        while (const dirent* entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            unsigned char type = entry->d_type;
            // Some file systems leave d_type unset. The entry itself is examined, not what a link
            // points to, and anything but a link or folder counts as a plain file, which the walk
            // ignores.
            if (type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
            }
            std::string relative = folder.empty() ? std::string(entry->d_name) : folder + "/" + entry->d_name;
            if (type == DT_DIR) {
                pending.push_back(std::move(relative));
            } else if (type == DT_LNK) {
                if (auto target = read_link_at(fd, entry->d_name)) {
                    links.push_back({std::move(relative), std::move(*target)});
                }
            }
        }
        ::closedir(listing);
    }
    return links;
}

// The target is judged from the folder holding the link: for "a/b/link" that is a/b below the real
// root.
bool leads_out(const fs::path& root_real, const FoundLink& link) {
    fs::path folder = root_real;
    auto parts = link_target_parts(link.relative);
    parts.pop_back();
    for (const auto& part : parts) folder /= part;
    return !link_stays_inside(root_real, folder, link.target);
}

}  // namespace

std::vector<std::string> remove_escaping_links(const fs::path& root) {
    std::vector<std::string> removed;
    auto handle = FolderHandle::open(root);
    auto root_real = real_location(root);
    if (!handle || !root_real) return removed;
    for (int pass = 0; pass < max_passes; ++pass) {
        bool any = false;
        // The list is a snapshot, but each link is judged after the removals before it.
        for (const auto& link : find_links(*handle)) {
            if (!leads_out(*root_real, link)) continue;
            auto slash = link.relative.rfind('/');
            std::string folder = slash == std::string::npos ? std::string() : link.relative.substr(0, slash);
            std::string name = slash == std::string::npos ? link.relative : link.relative.substr(slash + 1);
            auto parent =
                handle->open_beneath(folder, O_RDONLY | O_DIRECTORY | (folder.empty() ? 0 : O_NOFOLLOW));
            if (!parent) continue;
            // With flags 0 this removes the link itself, never its target. A failed removal leaves
            // `any` unset, so it cannot cause another pass by itself.
            if (::unlinkat(parent->get(), name.c_str(), 0) == 0) {
                removed.push_back(link.relative);
                any = true;
            }
        }
        if (!any) break;
    }
    return removed;
}

}  // namespace downloader
