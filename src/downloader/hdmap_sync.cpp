// The HD map phase of a download run: quick check by marker and sizes, else a full digest-driven
// synchronisation.
#include "downloader/hdmap_sync.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "downloader/hash_file.h"
#include "downloader/hdmap_file_download.h"
#include "downloader/hdmap_manifest.h"
#include "downloader/hdmap_marker.h"
#include "platform/folders.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;

// Brings the map folder to the manifest's revision and reports the outcome on standard error. The
// entry point decides whether to run at all and contains failures; below it the manifest is
// fetched, a cheap check by marker and lengths is tried, and only if that fails are the listed
// files hashed and the differing ones downloaded. The marker links one run to the next: it is
// deleted first and written last, so a run that stops midway leads to a full pass next time. Files
// completed by then match their digest and are not fetched again.
void write_error_line(const std::string& text) {
    std::string line = text + "\n";
    // One write per line, so lines from parallel runs do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Marker names the manifest's revision and every file has its listed length; never reads file contents.
bool is_in_step(const HdmapManifest& manifest, const fs::path& hdmap_folder) {
    auto marker_rev = read_hdmap_marker(hdmap_folder);
    // The marker is tested first, so without a matching one no map file is looked at.
    if (!marker_rev || *marker_rev != manifest.rev) return false;
    for (const auto& [name, entry] : manifest.files) {
        std::error_code error;
        // The error code form turns a missing file into a plain "not in step" instead of an
        // exception.
        std::uintmax_t length = fs::file_size(hdmap_folder / fs::path(name), error);
        if (error || length != entry.size) return false;
    }
    return true;
}

using DownloadList = std::vector<std::pair<std::string, ManifestEntry>>;

// Files whose local digest cannot be computed or differs, in ascending byte order of their names.
DownloadList files_to_download(const HdmapManifest& manifest, const fs::path& hdmap_folder) {
    DownloadList list;
    for (const auto& [name, entry] : manifest.files) {
        auto digest = hash_file(hdmap_folder / fs::path(name));
        if (!digest || *digest != entry.hash) list.emplace_back(name, entry);
    }
    // Sorting makes the download order independent of the map's own order. Byte order puts "B"
    // before "a".
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return list;
}

void remove_leftover_parts(const fs::path& hdmap_folder) {
    std::error_code error;
    fs::directory_iterator entries(hdmap_folder, error);
    // Looks at the folder itself, not at subfolders. An error while opening or advancing just ends
    // the loop, so this clean-up cannot fail the run.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path& path = entries->path();
        // The extension starts at the last dot: "a.bin.part" matches, while a file named just
        // ".part" has no extension and stays.
        if (path.extension() != hdmap_part_suffix) continue;
        // Kept apart from the loop's own error, so one file that cannot be deleted does not end
        // the clean-up.
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

runtime::Result<std::uint32_t> synchronise_fully(runtime::EventSink& events, std::string_view base_url,
                                                 const HdmapManifest& manifest, const fs::path& hdmap_folder,
                                                 HttpClient& client) {
    // Has to come before any file changes: a marker left in place would go on vouching for its
    // revision if the run stopped midway.
    remove_hdmap_marker(hdmap_folder);
    std::error_code error;
    fs::create_directories(hdmap_folder, error);
    if (error) {
        return runtime::fail(std::string(hdmap_create_error_prefix) + hdmap_folder.string() + ": " +
                             error.message());
    }

    const DownloadList list = files_to_download(manifest, hdmap_folder);
    std::uint64_t total = 0;
    // Counts only the files to be fetched. For two files of 300 and 100 bytes the total is 400,
    // and the second one's progress starts at 300.
    for (const auto& item : list) total += item.second.size;
    std::uint64_t finished = 0;

    for (const auto& [name, entry] : list) {
        std::string last_error;
        bool done = false;
        for (int attempt = 0; attempt < hdmap_attempts_per_file && !done; ++attempt) {
            auto downloaded = download_hdmap_file(events, client, base_url, manifest.rev, name, entry,
                                                  hdmap_folder, finished, total);
            if (downloaded) {
                done = true;
            } else {
                std::error_code ignored;
                // Clears what the failed attempt left behind, also after the last attempt, when
                // the clean-up at the end is not reached.
                fs::remove(hdmap_part_path(hdmap_folder, name), ignored);
                last_error = name + ": " + downloaded.error();
            }
        }
        // Leaves before the marker is written. Files already renamed into place stay and count as
        // matching in the next run.
        if (!done) return runtime::fail(last_error);
        // Advanced only after success, so a repeated attempt reports progress from the same
        // starting point.
        finished += entry.size;
    }

    remove_leftover_parts(hdmap_folder);
    // Reached only when each listed file matched or was fetched. It also runs for an empty list,
    // so a folder that merely lost its marker gets it back and the answer is 0.
    if (auto written = write_hdmap_marker(hdmap_folder, manifest.rev); !written) {
        return runtime::fail(written.error());
    }
    return static_cast<std::uint32_t>(list.size());
}

}  // namespace

runtime::Result<std::uint32_t> update_hdmap(runtime::EventSink& events, std::string_view base_url,
                                            const fs::path& hdmap_folder, HttpClient& client) {
    auto manifest = fetch_hdmap_manifest(client, base_url);
    if (!manifest) return runtime::fail(manifest.error());
    // The manifest is needed even for the quick check, so an unreachable server fails the update
    // although the folder may be complete.
    if (is_in_step(*manifest, hdmap_folder)) return 0u;
    return synchronise_fully(events, base_url, *manifest, hdmap_folder, client);
}

void sync_hdmap(runtime::EventSink& events, const fs::path& install_dir, HttpClient& client,
                const std::optional<std::string>& base_url, bool client_running) {
    if (!base_url || client_running) return;
    try {
        auto downloaded = update_hdmap(events, *base_url, platform::hdmap_dir(install_dir), client);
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
