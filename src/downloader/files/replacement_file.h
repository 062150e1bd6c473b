// A file that replaces another whole: written under a temporary name beside it, then renamed over it.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/files/folder_handle.h"
#include "runtime/result.h"

namespace downloader {

// An existing file is never opened for writing, so a read-only file is replaced as easily as any other, and a
// process killed half way leaves the old file or the new one, never a mix. Unless committed, the temporary
// file is deleted when the object goes away.
class ReplacementFile {
  public:
    // Creates a new temporary file (".qv-<random>.tmp", `mode` less the creation mask) in `folder` that will
    // replace `name` there; fails with the system's description.
    static runtime::Result<ReplacementFile> create(const FolderHandle& folder, std::string name,
                                                   unsigned mode = 0666);
    // Creates `name` itself in `folder`, where nothing may have that name yet: for a folder that is being
    // filled from nothing and is discarded whole on failure, the rename is saved. Fails with errno (EEXIST
    // when something has that name). A file not committed is deleted like a temporary one.
    static std::expected<ReplacementFile, int> create_new(const FolderHandle& folder, std::string name,
                                                          unsigned mode = 0666);
    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ~ReplacementFile();

    // Writes all of `bytes`; fails with the system's description.
    runtime::Status write(std::string_view bytes);
    // Sets the permission bits (best effort: a file system without them keeps its own).
    void set_mode(unsigned mode);
    // The temporary file's status as the system reports it (fstat), or nothing when it cannot be read.
    std::optional<struct stat> status() const;
    // Closes the file and renames it over `name` (a link there is replaced, not followed); fails with the
    // system's description, the temporary file deleted. A file made by create_new is only closed.
    runtime::Status commit();

  private:
    ReplacementFile(int folder, int fd, std::string temporary, std::string name)
        : folder_(folder), fd_(fd), temporary_(std::move(temporary)), name_(std::move(name)) {}
    void discard();

    int folder_;  // borrowed from the FolderHandle, which outlives this object
    UniqueFd fd_;
    std::string temporary_;
    std::string name_;
};

// Creates the link `name` -> `target` in `folder`, replacing whatever file or link had that name, through a
// temporary link renamed over it; fails with the system's description.
runtime::Status replace_with_link(const FolderHandle& folder, const std::string& name,
                                  const std::string& target);

}  // namespace downloader
