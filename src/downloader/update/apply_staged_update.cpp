// Applying a staged update: unpack, check, clean up, HD map phase, one "download-complete".
#include "downloader/update/apply_staged_update.h"

#include <system_error>

#include "downloader/archive/extract_zip.h"
#include "downloader/files/disk_space.h"
#include "downloader/hdmap/hdmap_sync.h"
#include "downloader/inventory/known_digests.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/update/download_run.h"
#include "downloader/update/download_step.h"
#include "downloader/update/install_check.h"

namespace downloader {
namespace fs = std::filesystem;
namespace {

// Every way out of apply_staged_update passes through here, so the event is sent once and carries
// the same record as the return value.
DownloadComplete finish(runtime::EventSink& events, DownloadComplete complete) {
    events.emit(kDownloadCompleteEvent, to_json(complete));
    return complete;
}

}  // namespace

DownloadComplete apply_staged_update(runtime::EventSink& events, HttpClient& client,
                                     const StagedUpdate& update, const fs::path& install_dir,
                                     const std::optional<std::string>& hdmap_base) {
    // What unpacking adds, from the sizes of the files it replaces (their digests do not matter here).
    FileMap local_sizes;
    for (const auto& [path, entry] : update.manifest.files) {
        std::error_code error;
        // symlink_status does not follow links, so a link at this path is not counted with the
        // size of its target. Missing files and folders are skipped the same way.
        if (fs::symlink_status(install_dir / path, error).type() != fs::file_type::regular) continue;
        auto size = fs::file_size(install_dir / path, error);
        if (!error) local_sizes[path] = ManifestEntry{size, {}};
    }
    // Tested before anything is written or removed, so a full disk leaves both the installation
    // and the staged archive as they were.
    if (auto room = check_disk_space({{install_dir, growth_of_install(update.manifest.files, local_sizes)}});
        !room) {
        return finish(events, DownloadComplete{false, {room.error()}, 0});
    }
    events.emit(kDownloadStepEvent, step_payload(kStepUnpacking));
    KnownDigests written;
    const bool sha256 = update.manifest.sha256_required;
    // `written` is handed to the extraction and then to read_local_files for the check below. A
    // failure here returns before the archive is removed, so the staged file stays.
    if (auto extracted = extract_archive(update.archive_path, install_dir,
                                         limits_for(update.manifest.files, sha256), &written);
        !extracted) {
        return finish(events,
                      DownloadComplete{false, {std::string(kExtractionFailedPrefix) + extracted.error()}, 0});
    }
    std::error_code ignored;
    // The archive is not needed after unpacking, and an error in deleting it does not fail the
    // update. If the check below fails, the archive is therefore already gone while the rest of
    // the temporary folder stays.
    fs::remove(update.archive_path, ignored);

    events.emit(kDownloadStepEvent, step_payload(kStepVerifying));
    if (auto checked =
            check_install(update.manifest.files, read_local_files(install_dir, &written, sha256), sha256);
        !checked) {
        return finish(events, DownloadComplete{false, {checked.error()}, 0});
    }
    // Reached only once the installed files have passed the check.
    fs::remove_all(update.temp_dir, ignored);
    // Runs before the final event, so "download-complete" comes after the HD map phase. Nothing it
    // answers is looked at here: the client update counts as a success either way.
    sync_hdmap(events, install_dir, client, hdmap_base, false);
    // The count is the number of files in the manifest, not of those that changed.
    return finish(events,
                  DownloadComplete{true, {}, static_cast<std::uint32_t>(update.manifest.files.size())});
}

}  // namespace downloader
