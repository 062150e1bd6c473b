// Permission bits taken from the archive's directory for files whose bytes stay.
#include "downloader/update/mode_changes.h"

#include <sys/stat.h>

#include <unordered_map>

#include "downloader/archive/extract_zip.h"
#include "downloader/update/partial_plan.h"

namespace downloader {

std::vector<ModeChange> find_mode_changes(const std::vector<ZipDirectoryEntry>& entries,
                                          const FileMap& listed, const std::set<std::string>& rewritten,
                                          const FolderHandle& install) {
    // The last entry of a path is the one whose mode stays after full extraction.
    std::unordered_map<std::string, std::size_t> writer;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string path = entry_install_path(entries[i].name);
        if (!path.empty()) writer[std::move(path)] = i;
    }
    std::vector<ModeChange> changes;
    for (const auto& [path, expected] : listed) {
        if (rewritten.contains(path)) continue;
        auto found = writer.find(path);
        if (found == writer.end() || is_link_entry(entries[found->second])) continue;
        const auto& entry = entries[found->second];
        auto permissions = unpacked_file_permissions(entry.host, entry.external_attributes);
        if (!permissions) continue;
        auto file = open_regular_file(install, path);
        struct stat status {};
        if (!file || ::fstat(file->get(), &status) != 0) continue;
        if ((status.st_mode & 07777u) != *permissions) changes.push_back({path, *permissions});
    }
    return changes;
}

void apply_mode_changes(const FolderHandle& install, const std::vector<ModeChange>& changes) {
    for (const auto& change : changes) {
        if (auto file = open_regular_file(install, change.path))
            ::fchmod(file->get(), static_cast<mode_t>(change.permissions));
    }
}

}  // namespace downloader
