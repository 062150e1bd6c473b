// Depth-first walk over the regular files below a folder, never following symbolic links.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace downloader {

// Called with the file's full path and its path below the root as raw bytes, "/" between folders.
using RegularFileVisitor = std::function<void(const std::string& full_path, std::string_view relative_bytes)>;

// Visits every regular file below `root` in walk order: a folder's entries in the order the file system lists
// them, each subfolder walked where it is met. Links, special files and folders that cannot be opened (and
// everything below them) are passed over; a root that is missing or not a folder yields nothing. The listing
// of a folder is read before its entries are visited, so the visitor may delete the file it is given.
void walk_regular_files(const std::filesystem::path& root, const RegularFileVisitor& visit);

}  // namespace downloader
