// Listed files whose bytes are current but whose permission bits the archive now records otherwise.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "downloader/archive/zip_directory.h"
#include "downloader/chunking/chunk_index.h"
#include "downloader/files/folder_handle.h"
#include "downloader/manifest/manifest.h"

namespace downloader {

struct ModeChange {
    std::string path;
    unsigned permissions = 0;
    bool operator==(const ModeChange&) const = default;
};

// The files of `listed` outside `rewritten` whose installed permission bits differ from those unpacking
// their entry (the last of that path in `entries`) would give them. A file that is not there
// as a regular file beneath `install` is left to the check after the update.
std::vector<ModeChange> find_mode_changes(const std::vector<ZipDirectoryEntry>& entries,
                                          const FileMap& listed, const std::set<std::string>& rewritten,
                                          const FolderHandle& install);

// True when `index` states the modes of the archive's regular entries (its own entries' and the table of the
// others') and every file of `listed` outside `rewritten` has on disk the permission bits that table gives
// it, compared as find_mode_changes compares: then the directory holds no mode change. False without a
// table, or when two of its entries name one path; a file whose mode the table gives no permission bits
// for, or that is not there as a regular file, is not compared.
bool indexed_modes_current(const ChunkIndex& index, const FileMap& listed,
                           const std::set<std::string>& rewritten, const FolderHandle& install);

// Gives each file its permission bits, reached beneath `install` and never through a link; a file that cannot
// be changed is passed over, as unpacking passes over a mode it cannot set.
void apply_mode_changes(const FolderHandle& install, const std::vector<ModeChange>& changes);

}  // namespace downloader
