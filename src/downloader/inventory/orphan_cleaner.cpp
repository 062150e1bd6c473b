// Orphan removal over the shared regular-file walk.
#include "downloader/inventory/orphan_cleaner.h"

#include <unistd.h>

#include <new>

#include "downloader/inventory/regular_file_walk.h"
#include "downloader/inventory/relative_path.h"

namespace downloader {

std::vector<std::string> clean_orphaned_files(const std::filesystem::path& install_dir,
                                              const FileMap& manifest_files) {
    std::vector<std::string> removed;
    try {
        walk_regular_files(install_dir, [&](const std::string& full_path, std::string_view relative_bytes) {
            std::string key = path_key(relative_bytes);
            if (is_hdmap_path(key) || manifest_files.contains(key)) return;
            if (::unlink(full_path.c_str()) == 0) removed.push_back(std::move(key));
        });
    } catch (const std::bad_alloc&) {
        // Out of memory: stop here and report what was already deleted.
    }
    return removed;
}

}  // namespace downloader
