// The HD map phase of a download run: quick check by marker and sizes, else a full digest-driven
// synchronisation.
#include "downloader/hdmap/hdmap_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "downloader/files/disk_space.h"
#include "downloader/files/folder_handle.h"
#include "downloader/hdmap/hdmap_file_download.h"
#include "downloader/hdmap/hdmap_manifest.h"
#include "downloader/hdmap/hdmap_marker.h"
#include "downloader/inventory/hash_file.h"
#include "downloader/inventory/relative_path.h"
#include "downloader/net/transfer_cancel.h"
#include "platform/folders.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;

void write_error_line(const std::string& text) {
    std::string line = text + "\n";
    // One write per line, so lines from parallel runs do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Where the HD map folder is: beneath the install folder (the download run), or a folder given by its path.
struct HdmapPlace {
    std::optional<fs::path> install_dir;
    std::string relative;
    fs::path shown;

    // The folder, created (with the install folder) when `create`; EXDEV when its real location is outside
    // the install folder.
    std::expected<FolderHandle, int> open(bool create) const {
        std::error_code error;
        if (!install_dir) {
            if (create) fs::create_directories(shown, error);
            if (error) return std::unexpected(error.value());
            return FolderHandle::open(shown);
        }
        if (create) fs::create_directories(*install_dir, error);
        if (error) return std::unexpected(error.value());
        auto install = FolderHandle::open(*install_dir);
        if (!install) return std::unexpected(install.error());
        return create ? install->make_folders(relative) : install->open_folder(relative);
    }
};

runtime::Status outside_error(const HdmapPlace& place) {
    return runtime::fail(std::string(hdmap_outside_error_prefix) + place.shown.string());
}

// The file's length when it is a regular file (links are not followed).
std::optional<std::uint64_t> regular_file_size(const FolderHandle& folder, const std::string& name) {
    auto opened = folder.open_beneath(name, O_PATH | O_NOFOLLOW);
    if (!opened) return std::nullopt;
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// Marker names the manifest's revision and every file has its listed length; never reads file contents.
bool is_in_step(const HdmapManifest& manifest, const FolderHandle& hdmap_folder) {
    auto marker_rev = read_hdmap_marker(hdmap_folder);
    if (!marker_rev || *marker_rev != manifest.rev) return false;
    for (const auto& [name, entry] : manifest.files) {
        auto length = regular_file_size(hdmap_folder, name);
        if (!length || *length != entry.size) return false;
    }
    return true;
}

using DownloadList = std::vector<std::pair<std::string, ManifestEntry>>;

// Files whose local digest cannot be computed or differs (the SHA-256 too when the manifest requires it), in
// ascending byte order of their names.
DownloadList files_to_download(const HdmapManifest& manifest, const FolderHandle& hdmap_folder) {
    DownloadList list;
    for (const auto& [name, entry] : manifest.files) {
        auto digests = digest_file_at(hdmap_folder, name, manifest.sha256_required);
        if (!digests || digests->md5 != entry.hash ||
            (manifest.sha256_required && digests->sha256 != entry.sha256)) {
            list.emplace_back(name, entry);
        }
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return list;
}

void remove_leftover_parts(const FolderHandle& hdmap_folder) {
    int fd = ::openat(hdmap_folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> parts;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.size() > hdmap_part_suffix.size() && name.ends_with(hdmap_part_suffix))
            parts.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : parts) ::unlinkat(hdmap_folder.fd(), name.c_str(), 0);
}

runtime::Result<std::uint32_t> synchronise_fully(runtime::EventSink& events, std::string_view base_url,
                                                 const HdmapManifest& manifest, const HdmapPlace& place,
                                                 HttpClient& client) {
    if (auto existing = place.open(false)) remove_hdmap_marker(*existing);
    auto opened = place.open(true);
    if (!opened && opened.error() == EXDEV) return runtime::fail(outside_error(place).error());
    if (!opened) {
        return runtime::fail(std::string(hdmap_create_error_prefix) + place.shown.string() + ": " +
                             folder_error_text(opened.error()));
    }
    const FolderHandle& hdmap_folder = *opened;

    const DownloadList list = files_to_download(manifest, hdmap_folder);
    std::uint64_t total = 0;
    std::uint64_t growth = 0;
    std::uint64_t largest = 0;
    for (const auto& [name, entry] : list) {
        total += entry.size;
        largest = std::max(largest, entry.size);
        const std::uint64_t old_size = regular_file_size(hdmap_folder, name).value_or(0);
        if (entry.size > old_size) growth += entry.size - old_size;
    }
    if (auto room = check_disk_space({{place.shown, growth + largest}}); !room)
        return runtime::fail(room.error());
    std::uint64_t finished = 0;

    for (const auto& [name, entry] : list) {
        std::string last_error;
        bool done = false;
        for (int attempt = 0; attempt < hdmap_attempts_per_file && !done; ++attempt) {
            auto downloaded =
                download_hdmap_file(events, client, base_url, manifest.rev, name, entry, hdmap_folder,
                                    place.shown, finished, total, manifest.sha256_required);
            if (downloaded) {
                done = true;
            } else {
                // The ".part" file stays when its bytes are worth going on with: the next attempt, or the
                // next run after a pause or a kill, continues from them.
                last_error = name + ": " + downloaded.error();
                // A paused run tries nothing more.
                if (transfer_cancel_requested()) return runtime::fail(last_error);
            }
        }
        if (!done) return runtime::fail(last_error);
        finished += entry.size;
    }

    remove_leftover_parts(hdmap_folder);
    if (auto written = write_hdmap_marker(hdmap_folder, manifest.rev); !written) {
        return runtime::fail(written.error());
    }
    return static_cast<std::uint32_t>(list.size());
}

runtime::Result<std::uint32_t> update_hdmap_at(runtime::EventSink& events, std::string_view base_url,
                                               const HdmapPlace& place, HttpClient& client) {
    auto manifest = fetch_hdmap_manifest(client, base_url);
    if (!manifest) return runtime::fail(manifest.error());
    auto existing = place.open(false);
    if (!existing && existing.error() == EXDEV) return runtime::fail(outside_error(place).error());
    if (existing && is_in_step(*manifest, *existing)) return 0u;
    return synchronise_fully(events, base_url, *manifest, place, client);
}

}  // namespace

runtime::Result<std::uint32_t> update_hdmap(runtime::EventSink& events, std::string_view base_url,
                                            const fs::path& hdmap_folder, HttpClient& client) {
    return update_hdmap_at(events, base_url, HdmapPlace{std::nullopt, {}, hdmap_folder}, client);
}

runtime::Result<std::uint32_t> update_hdmap_in(runtime::EventSink& events, std::string_view base_url,
                                               const fs::path& install_dir, HttpClient& client) {
    const fs::path hdmap_folder = platform::hdmap_dir(install_dir);
    const std::string relative = relative_path_key(hdmap_folder, install_dir);
    return update_hdmap_at(events, base_url, HdmapPlace{install_dir, relative, hdmap_folder}, client);
}

void sync_hdmap(runtime::EventSink& events, const fs::path& install_dir, HttpClient& client,
                const std::optional<std::string>& base_url, bool client_running) {
    if (!base_url || client_running) return;
    try {
        auto downloaded = update_hdmap_in(events, *base_url, install_dir, client);
        if (!downloaded) {
            write_error_line(std::string(hdmap_failed_line_prefix) + downloaded.error());
        } else if (*downloaded > 0) {
            write_error_line(std::string(hdmap_downloaded_line_prefix) + std::to_string(*downloaded) +
                             std::string(hdmap_downloaded_line_suffix));
        }
    } catch (const std::exception& failure) {
        // Out of memory and the like: the caller's run must still go on.
        write_error_line(std::string(hdmap_failed_line_prefix) + failure.what());
    }
}

}  // namespace downloader
