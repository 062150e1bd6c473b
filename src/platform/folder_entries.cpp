// Listing a folder through its own descriptor.
#include "platform/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// Lists through `dir` and closes it.
std::vector<std::string> names_in(DIR* dir) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

std::optional<std::vector<std::string>> folder_entry_names(int folder) {
    // The listing closes a copy of the descriptor, so that `folder` stays open.
    UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy.get());
    if (dir == nullptr) return std::nullopt;
    copy.release();
    return names_in(dir);
}

std::optional<std::vector<std::string>> folder_entry_names(const std::filesystem::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;
    return names_in(dir);
}

}  // namespace platform
