// An open folder through which every file below it is reached, with path resolution kept beneath it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace downloader {

using platform::UniqueFd;

// The failure of an operation below a folder: errno, EXDEV when the path leads out of the folder.
using FolderResult = std::expected<UniqueFd, int>;

// Text for an errno from the operations below: the system's description, or "path leads outside the folder"
// for EXDEV.
std::string folder_error_text(int code);

// How paths are resolved beneath a folder. The kernel's openat2(RESOLVE_BENEATH) is used where the system has
// it; the walk (one component at a time, O_NOFOLLOW, links read and followed by hand) is the fallback and can
// be forced for tests.
enum class BeneathResolution { automatic, walk };
void set_beneath_resolution(BeneathResolution resolution);

// An open folder. Paths given to it are relative ("/" between parts) and resolve beneath it: ".." never
// climbs above it, a link whose target is absolute or climbs out is refused (EXDEV), links that stay inside
// are followed (a framework's "Versions/Current").
class FolderHandle {
  public:
    // Opens `folder` itself (links in its own path are followed: the folder may have been moved elsewhere).
    static std::expected<FolderHandle, int> open(const std::filesystem::path& folder);
    // Takes over `fd`, a folder opened elsewhere.
    static FolderHandle adopt(UniqueFd fd) { return FolderHandle(std::move(fd)); }

    // openat(2) of `relative` with `flags` (O_CLOEXEC added), resolved beneath this folder. With O_NOFOLLOW a
    // link at the last component fails with ELOOP.
    FolderResult open_beneath(std::string_view relative, int flags, mode_t mode = 0) const;
    // The folder at `relative`, resolved beneath this one.
    std::expected<FolderHandle, int> open_folder(std::string_view relative) const;
    // The folder at `relative`, creating every missing folder on the way (mode 0777 less the creation mask).
    std::expected<FolderHandle, int> make_folders(std::string_view relative) const;

    int fd() const { return fd_.get(); }

  private:
    explicit FolderHandle(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Opens the regular file at `relative` below `folder` for reading, resolved beneath it: never through a link
// at the last component (ELOOP), never a folder, FIFO or device (EINVAL), and without blocking on the open.
FolderResult open_regular_file(const FolderHandle& folder, std::string_view relative);

// Keeps `opened` only when it is a regular file (EINVAL otherwise), and lets its reads and writes block
// again: O_NONBLOCK at the open only kept the open itself from waiting on a FIFO.
FolderResult regular_file_only(FolderResult opened);

}  // namespace downloader
