// Applying a staged update: unpack, check, clean up, HD map phase, one "download-complete".
#include "downloader/apply_staged_update.h"

#include <system_error>

#include "downloader/download_run.h"
#include "downloader/extract_zip.h"
#include "downloader/hdmap_sync.h"
#include "downloader/install_check.h"
#include "downloader/local_inventory.h"

namespace downloader {
namespace fs = std::filesystem;
namespace {

// Installs an unpacked update and reports the outcome once: each way out of apply_staged_update
// passes through finish, so the emitted event and the returned value agree. The archive is
// unpacked over the install folder and deleted, then the files on disk are checked against the
// manifest before anything is called complete.
DownloadComplete finish(runtime::EventSink& events, DownloadComplete complete) {
    events.emit(kDownloadCompleteEvent, to_json(complete));
    return complete;
}

}  // namespace

DownloadComplete apply_staged_update(runtime::EventSink& events, HttpClient& client,
                                     const StagedUpdate& update, const fs::path& install_dir,
                                     const std::optional<std::string>& hdmap_base) {
    if (auto extracted = extract_archive(update.archive_path, install_dir); !extracted) {
        return finish(events,
                      DownloadComplete{false, {std::string(kExtractionFailedPrefix) + extracted.error()}, 0});
    }
    std::error_code ignored;
    // Reached only after a full extraction; an archive that cannot be deleted does not fail the
    // update.
    fs::remove(update.archive_path, ignored);

    if (auto checked = check_install(update.manifest.files, read_local_files(install_dir)); !checked) {
        return finish(events, DownloadComplete{false, {checked.error()}, 0});
    }
    // Comes after the check, so a failed check leaves the temporary folder in place.
    fs::remove_all(update.temp_dir, ignored);
    // Runs before finish, so that the completion event comes after it.
    sync_hdmap(events, install_dir, client, hdmap_base, false);
    return finish(events,
                  DownloadComplete{true, {}, static_cast<std::uint32_t>(update.manifest.files.size())});
}

}  // namespace downloader
