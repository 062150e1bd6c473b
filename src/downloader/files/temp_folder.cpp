// The temporary folder through its parent's handle, its files by plain name, regular files only.
#include "downloader/files/temp_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace downloader {
namespace fs = std::filesystem;
namespace {

// A name the folder itself holds: no separator, no NUL, neither "." nor "..".
bool is_plain_name(std::string_view name) {
    // The length 2 is spelled out because a plain literal would end at its NUL. A NUL must be
    // refused since the system calls stop there: "a", NUL, "b" would reach the file "a".
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The folder's own name and the path of the folder that holds it.
std::pair<fs::path, std::string> split_folder(const fs::path& folder) {
    // No exception is thrown on failure.
    std::error_code ignored;
    fs::path named = fs::absolute(folder, ignored).lexically_normal();
    // A trailing slash leaves an empty last part: "/data/tmp/" becomes "/data/tmp" and splits into
    // "/data" and "tmp". For "/" the name stays empty, and the callers refuse it with EXDEV.
    if (!named.has_filename()) named = named.parent_path();
    return {named.parent_path(), named.filename().string()};
}

}  // namespace

std::expected<TempFolder, int> TempFolder::open_in(const FolderHandle& parent, const std::string& name,
                                                   const fs::path& folder) {
    auto opened = parent.open_beneath(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    // A link at the name answers ENOTDIR (O_DIRECTORY) or ELOOP (O_NOFOLLOW), whichever the kernel checks
    // first; either way it is not a real folder.
    if (!opened) return std::unexpected(opened.error() == ELOOP ? ENOTDIR : opened.error());
    // `folder` is kept only as the path to show; the files are reached through the handle.
    return TempFolder(FolderHandle::adopt(std::move(*opened)), folder);
}

std::expected<TempFolder, int> TempFolder::open(const fs::path& folder) {
    const auto [parent_path, name] = split_folder(folder);
    if (!is_plain_name(name)) return std::unexpected(EXDEV);
    auto parent = FolderHandle::open(parent_path);
    if (!parent) return std::unexpected(parent.error());
    // The parent's handle closes on return, which does no harm because the result holds its own
    // descriptor.
    return open_in(*parent, name, folder);
}

std::expected<TempFolder, int> TempFolder::make(const fs::path& folder) {
    const auto [parent_path, name] = split_folder(folder);
    if (!is_plain_name(name)) return std::unexpected(EXDEV);
    std::error_code ignored;
    // The error can be ignored because opening the parent right after fails if the path is still
    // missing.
    fs::create_directories(parent_path, ignored);
    auto parent = FolderHandle::open(parent_path);
    if (!parent) return std::unexpected(parent.error());
    struct stat info {};
    // A real folder is kept with its contents; anything else under the name is unlinked.
    // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a link, so it is removed too.
    if (::fstatat(parent->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(info.st_mode) && ::unlinkat(parent->fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(errno);
        }
    } else if (errno != ENOENT) {
        return std::unexpected(errno);
    }
    // EEXIST is the usual answer when the folder was already there. Should something else have
    // taken the name, open_in refuses it, as it accepts only a real folder.
    if (::mkdirat(parent->fd(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    return open_in(*parent, name, folder);
}

FolderResult TempFolder::open_for_reading(std::string_view name) const {
    if (!is_plain_name(name)) return std::unexpected(EXDEV);
    return regular_file_only(handle_.open_beneath(name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
}

FolderResult TempFolder::open_for_writing(std::string_view name) const {
    if (!is_plain_name(name)) return std::unexpected(EXDEV);
    // With neither O_CREAT nor O_TRUNC, a missing file gives ENOENT and an existing one keeps its
    // bytes.
    return regular_file_only(handle_.open_beneath(name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
}

FolderResult TempFolder::create(std::string_view name) const {
    if (!is_plain_name(name)) return std::unexpected(EXDEV);
    // unlinkat without AT_REMOVEDIR does not delete folders, so a folder under this name ends the
    // call here with its errno.
    if (int removed = remove(name); removed != 0) return std::unexpected(removed);
    // O_EXCL: should anything take the name in between, the create fails rather than open it.
    return regular_file_only(
        handle_.open_beneath(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666));
}

int TempFolder::rename(std::string_view from, std::string_view to) const {
    if (!is_plain_name(from) || !is_plain_name(to)) return EXDEV;
    // A string_view need not end in NUL, which renameat requires, so both names are copied.
    const std::string source(from);
    const std::string target(to);
    if (::renameat(handle_.fd(), source.c_str(), handle_.fd(), target.c_str()) != 0) return errno;
    return 0;
}

int TempFolder::remove(std::string_view name) const {
    if (!is_plain_name(name)) return EXDEV;
    const std::string leaf(name);
    if (::unlinkat(handle_.fd(), leaf.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

// ELOOP, EINVAL and ENOTDIR have narrower meanings here than the system's texts suggest; EXDEV
// gets its wording from folder_error_text.
std::string temp_error_text(int code) {
    switch (code) {
        case ELOOP:
            return "is a symbolic link";
        case EINVAL:
            return "not a regular file";
        case ENOTDIR:
            return "not a real folder";
        default:
            return folder_error_text(code);
    }
}

FolderResult open_file_in_temp_folder(const fs::path& path) {
    auto folder = TempFolder::open(path.parent_path());
    if (!folder) return std::unexpected(folder.error());
    // The file's descriptor stays valid after the folder handle closes at the end of this
    // function.
    return folder->open_for_reading(path.filename().string());
}

}  // namespace downloader
