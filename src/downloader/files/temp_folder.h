// The update's temporary folder and the engine's own files in it (the archive being downloaded, its resume
// record, the small archive of a partial update), reached through open folder handles only.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloader/files/folder_handle.h"

namespace downloader {

// The temporary folder is reached from its parent (the launcher's data folder) without following a link at
// its own name; files in it are plain names, never followed through a link, and only regular files are used.
// A FIFO, device, folder or link planted under one of those names is refused without blocking on it, and
// never written through. Failures are errno values: ELOOP for a link, EINVAL for anything but a regular file,
// ENOTDIR for a temporary folder that is not a real folder, EXDEV for a name that is not a plain file name.
class TempFolder {
  public:
    // Opens the folder at `folder`; links in the path up to its parent are followed (the data folder may live
    // anywhere), a link at its own name is not.
    static std::expected<TempFolder, int> open(const std::filesystem::path& folder);
    // Same, creating it (and its parent) when missing. Whatever else holds its name (a link, removed and
    // never followed; a file; a FIFO) is removed first: the folder is the engine's own.
    static std::expected<TempFolder, int> make(const std::filesystem::path& folder);

    // The regular file `name` for reading; the open never blocks.
    FolderResult open_for_reading(std::string_view name) const;
    // The existing regular file `name` for reading and writing; the open never blocks.
    FolderResult open_for_writing(std::string_view name) const;
    // A new, empty regular file `name` for reading and writing (mode 0666 less the creation mask). Whatever
    // had that name is removed first (a link itself, never what it points at); a folder there is refused.
    FolderResult create(std::string_view name) const;
    // Renames `from` over `to`, both in this folder; 0 or errno.
    int rename(std::string_view from, std::string_view to) const;
    // Removes `name` (a link itself, never what it points at); a missing file is no failure. 0 or errno.
    int remove(std::string_view name) const;

    const std::filesystem::path& path() const { return path_; }
    const FolderHandle& handle() const { return handle_; }

  private:
    // The folder `name` in `parent`, which `folder` names; not through a link.
    static std::expected<TempFolder, int> open_in(const FolderHandle& parent, const std::string& name,
                                                  const std::filesystem::path& folder);
    TempFolder(FolderHandle handle, std::filesystem::path path)
        : handle_(std::move(handle)), path_(std::move(path)) {}

    FolderHandle handle_;
    std::filesystem::path path_;
};

// Text for the errno values above: "is a symbolic link" (ELOOP), "not a regular file" (EINVAL), "not a real
// folder" (ENOTDIR), "path leads outside the folder" (EXDEV), else the system's description.
std::string temp_error_text(int code);

// Opens the regular file at `path` for reading: its folder through TempFolder::open(path.parent_path()), then
// the file by name with TempFolder::open_for_reading.
FolderResult open_file_in_temp_folder(const std::filesystem::path& path);

}  // namespace downloader
