// Permission bits taken from the archive's directory for files whose bytes stay.
#include "downloader/update/mode_changes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <unordered_map>

#include "downloader/archive/extract_zip.h"
#include "downloader/update/partial_plan.h"

namespace downloader {
namespace {

// The permission bits unpacking an entry of `host` and `attributes` gives, when they differ from those of the
// regular file at `path` beneath `install`.
std::optional<unsigned> changed_permissions(const FolderHandle& install, const std::string& path,
                                            std::uint8_t host, std::uint32_t attributes) {
    auto permissions = unpacked_file_permissions(host, attributes);
    if (!permissions) return std::nullopt;
    auto file = open_regular_file(install, path);
    struct stat status {};
    if (!file || ::fstat(file->get(), &status) != 0) return std::nullopt;
    if ((status.st_mode & 07777u) == *permissions) return std::nullopt;
    return permissions;
}

}  // namespace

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
        if (auto permissions = changed_permissions(install, path, entry.host, entry.external_attributes))
            changes.push_back({path, *permissions});
    }
    return changes;
}

bool indexed_modes_current(const ChunkIndex& index, const FileMap& listed,
                           const std::set<std::string>& rewritten, const FolderHandle& install) {
    if (!index.directory || !index.directory->modes) return false;
    const IndexedModes& modes = *index.directory->modes;
    struct Mode {
        std::uint8_t host;
        std::uint32_t attributes;
    };
    std::unordered_map<std::string, Mode> stated;
    auto state = [&](const std::string& name, std::uint8_t host, std::uint32_t attributes) {
        std::string path = entry_install_path(name);
        return path.empty() || stated.emplace(std::move(path), Mode{host, attributes}).second;
    };
    for (const auto& entry : index.entries) {
        if (!state(entry.name, entry.host, entry.external_attributes)) return false;
    }
    for (const auto& exception : modes.exceptions) {
        if (!state(exception.name, exception.host, exception.external_attributes)) return false;
    }
    for (const auto& [path, expected] : listed) {
        if (rewritten.contains(path)) continue;
        const auto found = stated.find(path);
        const Mode mode = found == stated.end() ? Mode{modes.host, modes.external_attributes} : found->second;
        if (changed_permissions(install, path, mode.host, mode.attributes)) return false;
    }
    return true;
}

void apply_mode_changes(const FolderHandle& install, const std::vector<ModeChange>& changes) {
    for (const auto& change : changes) {
        auto file = open_regular_file(install, change.path);
        // The bytes are right either way; a mode that could not be set is said, not failed on.
        if (!file || ::fchmod(file->get(), static_cast<mode_t>(change.permissions)) != 0)
            std::cerr << "mode of " << change.path << " not changed: " << std::strerror(errno) << '\n';
    }
}

}  // namespace downloader
