// Removal of the files in the install folder that the client manifest does not list.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "downloader/manifest/manifest.h"

namespace downloader {

// Deletes every regular file below `install_dir` whose relative path is neither an HD map path nor, exactly
// and case-sensitively, a key of `manifest_files`. Answers the deleted paths in deletion order. Never fails:
// a missing folder gives an empty list, a file that cannot be deleted stays and is not listed. Links are
// neither followed nor deleted, and folders are left in place even when they end up empty.
std::vector<std::string> clean_orphaned_files(const std::filesystem::path& install_dir,
                                              const FileMap& manifest_files);

}  // namespace downloader
