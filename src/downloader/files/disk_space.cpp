// statvfs per file system, needs summed by device.
#include "downloader/files/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace downloader {
namespace fs = std::filesystem;
namespace {

// The folder itself when it exists, else its nearest existing parent.
std::optional<fs::path> existing_folder(fs::path folder) {
    std::error_code error;
    // Made absolute first so that the walk upwards ends at the root; a relative path would run out
    // into an empty one.
    folder = fs::absolute(folder, error);
    if (error) return std::nullopt;
    while (true) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) return folder;
        // The root has no relative part, so there is no parent left to try.
        if (!folder.has_relative_path()) return std::nullopt;
        folder = folder.parent_path();
    }
}

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
    // UINT64_MAX - a cannot wrap, so overflow is detected before the addition; the result then
    // stays at the maximum.
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

// Needs on the same device are added up before comparing: with 5 GB free, needs of 3 GB and 4 GB
// fail together though each would fit alone.
runtime::Status check_disk_space(const std::vector<SpaceNeed>& needs) {
    struct Group {
        dev_t device;
        fs::path folder;
        std::uint64_t bytes;
        std::uint64_t free;
    };
    std::vector<Group> groups;
    for (const auto& need : needs) {
        auto folder = existing_folder(need.folder);
        // A folder that cannot be examined is left out and does not fail the check.
        if (!folder) continue;
        struct stat info {};
        struct statvfs space {};
        if (::stat(folder->c_str(), &info) != 0 || ::statvfs(folder->c_str(), &space) != 0) continue;
        auto found = std::ranges::find(groups, info.st_dev, &Group::device);
        if (found != groups.end()) {
            found->bytes = add_capped(found->bytes, need.bytes);
            continue;
        }
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize.
        const std::uint64_t free = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
        groups.push_back({info.st_dev, need.folder, need.bytes, free});
    }
    for (const auto& group : groups) {
        if (group.bytes <= group.free) continue;
        return runtime::fail(std::string(kNotEnoughSpacePrefix) + describe_size(group.bytes) + ", " +
                             describe_size(group.free) + " free in " + group.folder.string());
    }
    return {};
}

// Adds up new and growing files, then the size of the largest manifest file on top. With 100 to
// 150, 80 to 60 and a new file of 30, growth is 50 + 30 = 80 and the result 230; shrinking files
// earn no credit.
std::uint64_t growth_of_install(const FileMap& manifest_files, const FileMap& local_files) {
    std::uint64_t growth = 0;
    std::uint64_t largest = 0;
    for (const auto& [path, entry] : manifest_files) {
        largest = std::max(largest, entry.size);
        auto local = local_files.find(path);
        const std::uint64_t old_size = local == local_files.end() ? 0 : local->second.size;
        if (entry.size > old_size) growth = add_capped(growth, entry.size - old_size);
    }
    return add_capped(growth, largest);
}

std::string describe_size(std::uint64_t bytes) {
    char text[48];
    // The limits sit where rounding would reach 1000: 999'499 prints as "999 KB", while 999'500
    // moves on to "1 MB".
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 999'500) {
        std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>((bytes + 500) / 1000));
    } else if (bytes < 999'500'000) {
        std::snprintf(text, sizeof text, "%llu MB",
                      static_cast<unsigned long long>((bytes + 500'000) / 1'000'000));
    } else {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    }
    return text;
}

}  // namespace downloader
