// A recursive listing that never follows links.
#include "tree_snapshot.h"

#include <sys/stat.h>

#include "temp_dir.h"

namespace test_support {
namespace fs = std::filesystem;

// Walks a folder tree and maps each relative path to a text made of its mode and its content or
// link target, so that two snapshots can be compared with ==. Entries that lstat cannot read are
// passed over.
std::map<std::string, std::string> snapshot_tree(const fs::path& root, const fs::path& skip) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::path& path = walk->path();
        // The added slash keeps siblings apart: skipping /r/a also drops /r/a/x but not /r/ab.
        if (!skip.empty() && (path == skip || path.native().starts_with(skip.native() + "/"))) {
            if (walk->is_directory(error) && !walk->is_symlink(error)) walk.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        // st_mode carries file type and permission bits together, printed in decimal: a regular
        // file with mode 0644 starts with "33188 ".
        std::string description = std::to_string(info.st_mode) + " ";
        if (S_ISLNK(info.st_mode)) {
            description += "-> " + fs::read_symlink(path, error).string();
        } else if (S_ISREG(info.st_mode)) {
            description += read_file(path);
        }
        entries[fs::relative(path, root).string()] = description;
    }
    return entries;
}

}  // namespace test_support
