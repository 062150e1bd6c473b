// One download attempt of the client archive, and the run around it: decide, download, unpack, check, retry.
#include "downloader/update/download_run.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "downloader/archive/extract_zip.h"
#include "downloader/files/disk_space.h"
#include "downloader/files/folder_handle.h"
#include "downloader/files/temp_folder.h"
#include "downloader/hdmap/hdmap_sync.h"
#include "downloader/inventory/known_digests.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/net/transfer_cancel.h"
#include "downloader/update/archive_mend.h"
#include "downloader/update/download_complete.h"
#include "downloader/update/download_progress.h"
#include "downloader/update/download_retry.h"
#include "downloader/update/download_step.h"
#include "downloader/update/install_check.h"
#include "downloader/update/partial_archive.h"
#include "downloader/update/resume_record.h"
#include "downloader/update/streamed_install.h"
#include "downloader/update/unpacked_from_signed_archive.h"

namespace downloader {
namespace fs = std::filesystem;
namespace {

void emit_progress(runtime::EventSink& events, const DownloadProgress& progress) {
    events.emit(kDownloadProgressEvent, to_json(progress));
}

void emit_complete(runtime::EventSink& events, const DownloadComplete& complete) {
    events.emit(kDownloadCompleteEvent, to_json(complete));
}

DownloadOutcome fail_run(runtime::EventSink& events, std::string text) {
    emit_complete(events, DownloadComplete{false, {text}, 0});
    return Failed{{std::move(text)}};
}

// Downloads, checks and (unless the client runs) unpacks and verifies; the last error, or nothing on success.
struct AttemptResult {
    std::optional<fs::path> staged_archive;
    std::optional<std::string> error;
};

AttemptResult run_attempt(int attempt, runtime::EventSink& events, HttpClient& client,
                          std::string_view cdn_base, const fs::path& install_dir, const Manifest& manifest,
                          const fs::path& temp_dir, bool client_running, KnownDigests* known,
                          ArchiveDownloadNotes& notes) {
    const bool sha256 = manifest.sha256_required;
    auto archive = download_archive(
        client, cdn_base, manifest.archive, temp_dir, events,
        {.sha256_required = sha256, .mend_budget = mend_scan_budget(manifest.files)}, &notes);
    if (!archive) return {std::nullopt, "Attempt " + std::to_string(attempt + 1) + ": " + archive.error()};
    if (client_running) return {*archive, std::nullopt};

    std::error_code ignored;
    events.emit(kDownloadStepEvent, step_payload(kStepUnpacking));
    KnownDigests written;
    // The archive's SHA-256 was checked as it arrived; it vouches for the files unpacked from it.
    if (auto extracted = extract_archive(*archive, install_dir, limits_for(manifest.files), &written);
        !extracted) {
        // The next attempt downloads the archive again rather than unpacking the same bytes.
        fs::remove(resume_record_path(*archive), ignored);
        return {std::nullopt, std::string(kExtractionFailedPrefix) + extracted.error()};
    }
    fs::remove(*archive, ignored);
    fs::remove(resume_record_path(*archive), ignored);

    events.emit(kDownloadStepEvent, step_payload(kStepVerifying));
    if (sha256) vouch_for_unpacked_files(manifest.files, written);
    if (auto checked = check_install(manifest.files, read_local_files(install_dir, &written, sha256), sha256);
        !checked) {
        return {std::nullopt, checked.error()};
    }
    // What the check read or confirmed is now known to the run, for the record the next run starts from.
    if (known != nullptr) known->merge(written);
    return {};
}

// True when an earlier run left part (or all) of this archive in `temp_dir` with its record: going on with
// that download costs less than starting another.
bool has_resumable_download(const fs::path& temp_dir, const ArchiveEntry& archive) {
    if (archive.name.empty() || archive.name.find('/') != std::string::npos) return false;
    auto record = read_resume_record(resume_record_path(temp_dir / archive.name));
    return record && record->archive == archive;
}

// Benchmarks compare against the whole-archive path of the same build through this switch.
bool whole_archive_forced() {
    const char* value = std::getenv(kWholeArchiveVariable);
    return value != nullptr && std::string_view(value) == "1";
}

// The update through byte ranges: only the entries of what changed, unpacked (or staged) and checked like
// the whole archive. Empty when this way cannot be used or fails; the caller then takes the whole archive.
std::optional<DownloadOutcome> run_partial_update(runtime::EventSink& events, HttpClient& client,
                                                  std::string_view cdn_base, const fs::path& install_dir,
                                                  const Manifest& manifest, const FileMap& local_files,
                                                  const std::optional<std::string>& hdmap_base,
                                                  const fs::path& temp_dir, bool client_running,
                                                  KnownDigests* known) {
    // The files left alone were read moments ago by this run's inventory; what the extraction replaces it
    // forgets, what it (or the rebuild from chunks) writes it records.
    KnownDigests own;
    KnownDigests& written = known != nullptr ? *known : own;
    auto partial =
        fetch_partial_archive(client, cdn_base, manifest, local_files, install_dir, temp_dir, events,
                              client_running ? ChunkUse::staged : ChunkUse::in_place, &written);
    auto give_up = [&](const std::string& why, const std::optional<fs::path>& leftover) {
        std::cerr << "update of changed files only not used: " << why << '\n';
        std::error_code ignored;
        if (leftover) fs::remove(*leftover, ignored);
        return std::nullopt;
    };
    if (!partial) {
        // A pause leaves nothing worth keeping: the next run asks for the changed entries again.
        if (transfer_cancel_requested()) return fail_run(events, std::string(kDownloadPausedError));
        return give_up(partial.error(), std::nullopt);
    }
    if (client_running) return Staged{StagedUpdate{partial->path, manifest, temp_dir}};
    events.emit(kDownloadStepEvent, step_payload(kStepUnpacking));
    const bool sha256 = manifest.sha256_required;
    if (auto extracted =
            extract_archive(partial->path, install_dir, limits_for(manifest.files, sha256), &written);
        !extracted) {
        return give_up(extracted.error(), partial->path);
    }
    if (!partial->mode_changes.empty()) {
        auto install = FolderHandle::open(install_dir);
        if (!install) return give_up("the install folder cannot be opened", partial->path);
        apply_mode_changes(*install, partial->mode_changes);
    }
    std::error_code ignored;
    fs::remove(partial->path, ignored);
    events.emit(kDownloadStepEvent, step_payload(kStepVerifying));
    if (auto checked = check_install(manifest.files, read_local_files(install_dir, &written, sha256), sha256);
        !checked) {
        return give_up(checked.error(), std::nullopt);
    }
    fs::remove_all(temp_dir, ignored);
    sync_hdmap(events, install_dir, client, hdmap_base, false);
    if (transfer_cancel_requested()) return fail_run(events, std::string(kDownloadPausedError));
    emit_complete(events, DownloadComplete{true, {}, static_cast<std::uint32_t>(partial->files)});
    return Updated{};
}

// After a verified install of the whole archive: the temporary folder goes, the HD map phase runs, the end.
DownloadOutcome finish_install(runtime::EventSink& events, HttpClient& client, const fs::path& install_dir,
                               const Manifest& manifest, const std::optional<std::string>& hdmap_base,
                               const fs::path& temp_dir) {
    std::error_code ignored;
    fs::remove_all(temp_dir, ignored);
    sync_hdmap(events, install_dir, client, hdmap_base, false);
    if (transfer_cancel_requested()) return fail_run(events, std::string(kDownloadPausedError));
    emit_complete(events, DownloadComplete{true, {}, static_cast<std::uint32_t>(manifest.files.size())});
    return Updated{};
}

}  // namespace

fs::path temp_dir_for(const fs::path& install_dir) {
    fs::path folder = install_dir.has_filename() ? install_dir : install_dir.parent_path();
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return folder / kTempDirName;
    return parent / kTempDirName;
}

DownloadOutcome run_download(runtime::EventSink& events, HttpClient& client, std::string_view cdn_base,
                             const fs::path& install_dir, const Manifest& manifest,
                             const FileMap& local_files, const std::optional<std::string>& hdmap_base,
                             bool client_running, KnownDigests* known, RetryClock* clock) {
    if (is_up_to_date(manifest.files, local_files, manifest.sha256_required)) {
        sync_hdmap(events, install_dir, client, hdmap_base, client_running);
        if (transfer_cancel_requested()) return fail_run(events, std::string(kDownloadPausedError));
        emit_progress(events, DownloadProgress{0, 0, 0.0, kPhaseClient});
        emit_complete(events, DownloadComplete{true, {}, 0});
        return UpToDate{};
    }

    const fs::path temp_dir = temp_dir_for(install_dir);
    // Room for the archive, and (unless it is only staged) for what unpacking adds, before any byte is
    // fetched.
    std::vector<SpaceNeed> needs{{temp_dir, manifest.archive.size}};
    if (!client_running) needs.push_back({install_dir, growth_of_install(manifest.files, local_files)});
    if (auto room = check_disk_space(needs); !room) return fail_run(events, room.error());

    // Made a real folder of its own: a link planted in its place is removed, never written through.
    if (auto made = TempFolder::make(temp_dir); !made) {
        return fail_run(events, std::string(kCreateTempDirError) + temp_dir.string() + ": " +
                                    temp_error_text(made.error()));
    }

    // A small archive costs about as much as its own directory: it is fetched whole.
    if (!local_files.empty() && manifest.archive.size > 2 * kInitialTailFetch && !whole_archive_forced() &&
        !has_resumable_download(temp_dir, manifest.archive)) {
        if (auto done = run_partial_update(events, client, cdn_base, install_dir, manifest, local_files,
                                           hdmap_base, temp_dir, client_running, known)) {
            return std::move(*done);
        }
    }

    SystemRetryClock system_clock;
    RetryClock& waits = clock != nullptr ? *clock : system_clock;
    std::string last_error;
    // What the attempts learn about the archive's bytes: a server that sends the same damaged bytes again
    // ends the run at once.
    ArchiveDownloadNotes notes;
    auto server_fault = [&](std::string text) {
        if (!has_resumable_download(temp_dir, manifest.archive)) {
            std::error_code ignored;
            fs::remove_all(temp_dir, ignored);
        }
        return fail_run(events, std::move(text));
    };
    // Nothing installed yet: an attempt unpacks while it downloads. After a failure of the download itself
    // the next attempt does so again, from the bytes kept; after any other failure the archive is whole and
    // the usual way unpacks it.
    bool stream = !client_running && manifest.archive.size > 2 * kInitialTailFetch;
    for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
        if (attempt > 0) {
            // A blip of the network or the server is waited out rather than spent on the next attempts.
            const auto delay = std::min(retry_delay(attempt, waits.jitter_unit()), waits.longest_wait());
            events.emit(kDownloadRetryEvent,
                        to_json(DownloadRetry{attempt + 1, kDownloadAttempts, delay, last_error}));
            // A pause during the wait keeps the temporary folder with its partial archive for the next run.
            if (!waits.sleep_for(delay) || transfer_cancel_requested())
                return fail_run(events, std::string(kDownloadPausedError));
        }
        if (stream && can_stream_install(install_dir, temp_dir)) {
            auto streamed = run_streamed_install(attempt, events, client, cdn_base, install_dir, manifest,
                                                 temp_dir, known, notes);
            switch (streamed.outcome) {
                case StreamedInstall::Outcome::installed:
                    return finish_install(events, client, install_dir, manifest, hdmap_base, temp_dir);
                case StreamedInstall::Outcome::paused:
                    return fail_run(events, std::string(kDownloadPausedError));
                case StreamedInstall::Outcome::failed:
                    if (notes.server_fault) return server_fault(std::move(streamed.text));
                    last_error = std::move(streamed.text);
                    stream = streamed.download_failed;
                    continue;
                case StreamedInstall::Outcome::not_used:
                    std::cerr << "unpacking while downloading not used: " << streamed.text << '\n';
                    stream = false;
                    break;
            }
        }
        AttemptResult result = run_attempt(attempt, events, client, cdn_base, install_dir, manifest, temp_dir,
                                           client_running, known, notes);
        if (result.error) {
            // A paused run keeps the temporary folder with its partial archive for the next run.
            if (transfer_cancel_requested()) return fail_run(events, std::string(kDownloadPausedError));
            if (notes.server_fault) return server_fault(std::move(*result.error));
            last_error = std::move(*result.error);
            continue;
        }
        if (result.staged_archive) return Staged{StagedUpdate{*result.staged_archive, manifest, temp_dir}};
        return finish_install(events, client, install_dir, manifest, hdmap_base, temp_dir);
    }

    // Bytes that merely stopped arriving stay with their record, so that Retry or the next start goes on
    // from them. Bytes proven wrong (a size or digest that does not match, an archive that would not unpack)
    // lost their record where that was found, and the folder goes.
    if (!has_resumable_download(temp_dir, manifest.archive)) {
        std::error_code ignored;
        fs::remove_all(temp_dir, ignored);
    }
    return fail_run(events, last_error);
}

}  // namespace downloader
