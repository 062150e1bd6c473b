// The download command: configuration, manifest, inventory, running-client check, orphans, then the run.
#include "commands/download/start_download.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "commands/download/cdn_urls.h"
#include "commands/download/client_versions.h"
#include "commands/download/download_cancel.h"
#include "commands/download/http_client_slot.h"
#include "commands/download/last_verified_manifest.h"
#include "commands/download/run_log.h"
#include "commands/download/staged_update_slot.h"
#include "commands/game/client_process.h"
#include "downloader/chunking/content_cutter.h"
#include "downloader/files/folder_handle.h"
#include "downloader/hdmap/hdmap_marker.h"
#include "downloader/inventory/digest_record.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/inventory/orphan_cleaner.h"
#include "downloader/manifest/fetch_manifest.h"
#include "downloader/manifest/packed_source.h"
#include "downloader/net/transfer_cancel.h"
#include "downloader/signing/content_signature.h"
#include "downloader/signing/content_trust.h"
#include "downloader/update/download_run.h"
#include "downloader/update/install_check.h"
#include "downloader/update/verify_progress.h"
#include "log/launcher_log.h"
#include "platform/folders.h"
#include "runtime/late_release.h"

namespace commands::download {
namespace {

// The manifest's files, and the unlisted local files with the content of a listed file that the install
// lacks, for a manifest with a chunk index: such a file is a moved one, and the run builds the new copy from
// it.
downloader::FileMap files_kept_for_chunks(const downloader::Manifest& manifest,
                                          const downloader::FileMap& local_files) {
    downloader::FileMap kept = manifest.files;
    std::unordered_set<std::string> wanted;
    for (const auto& [path, entry] : manifest.files) {
        if (entry.size <= downloader::kChunkedFileThreshold) continue;
        const auto local = local_files.find(path);
        if (local == local_files.end() || local->second.hash != entry.hash) wanted.insert(entry.hash);
    }
    for (const auto& [path, entry] : local_files) {
        if (!manifest.files.contains(path) && wanted.contains(entry.hash)) kept.emplace(path, entry);
    }
    return kept;
}

// Remembers the manifest the install folder now agrees with; a failure only costs the offline Play.
void remember_verified(const downloader::Manifest& manifest) {
    auto data_dir = platform::launcher_data_dir();
    if (!data_dir) return launcher_log::log_line(data_dir.error());
    if (auto saved = write_last_verified_manifest(*data_dir, manifest); !saved)
        launcher_log::log_line(saved.error());
}

// Where the digests of the verified install are kept between runs; nothing when the data folder is unknown.
std::optional<std::filesystem::path> digest_record_path() {
    auto data_dir = platform::launcher_data_dir();
    if (!data_dir) return std::nullopt;
    return *data_dir / downloader::kDigestRecordName;
}

// Keeps what this run knows of the verified install for the next one; a failure only costs the next launch a
// full read.
void remember_digests(const std::optional<std::filesystem::path>& record,
                      const downloader::KnownDigests& known) {
    if (!record) return;
    if (auto saved = downloader::write_digest_record(*record, known); !saved)
        launcher_log::log_line(saved.error());
}

// With content keys, the version of the signed manifest this install last verified: nothing older may be
// installed over it. A stored copy whose signature no longer verifies sets no floor.
std::uint32_t verified_version_floor(const downloader::ContentTrust& trust) {
    if (!trust.enabled()) return 0;
    auto data_dir = platform::launcher_data_dir();
    if (!data_dir) return 0;
    auto version = last_verified_signed_version(*data_dir, trust);
    if (!version) {
        launcher_log::log_line(version.error());
        return 0;
    }
    return *version;
}

// When the install folder holds what the last verified run left, says so ("install-verified") before the CDN
// is asked anything, so that the page can offer Play however long the CDN takes to answer.
struct VerifiedInstallCheck {
    // The digest record was taken on into `known` on the way.
    bool record_taken = false;
    // What the check read of the install folder (with SHA-256 when `with_sha256`), which the inventory takes
    // over instead of walking the folder again: the update lock keeps this launcher from changing it between.
    std::optional<downloader::FileMap> local_files;
    bool with_sha256 = false;
    // With content keys, the version of the stored copy whose signature the check verified: the floor
    // verified_version_floor would read and verify again.
    std::optional<std::uint32_t> version_floor;
    // With content keys, that copy's records: a fetched manifest of the same bytes is not parsed again.
    std::optional<downloader::VerifiedManifest> verified;
    // Every file the stored copy lists is in `local_files` with its digests.
    bool matches = false;
};

VerifiedInstallCheck announce_verified_install(runtime::EventSink& events,
                                               const std::filesystem::path& install_dir,
                                               const std::optional<std::filesystem::path>& record,
                                               downloader::KnownDigests& known) {
    VerifiedInstallCheck check;
    auto data_dir = platform::launcher_data_dir();
    if (!data_dir) return check;
    auto last = read_last_verified_manifest(*data_dir);
    if (!last || !*last) return check;
    std::string stored_sha256;
    if ((*last)->signed_source) {
        check.version_floor = (*last)->version;
        stored_sha256 = downloader::document_sha256((*last)->signed_source->document);
        // The copy's exact bytes only matter to whoever writes it again; the check needs its records alone.
        (*last)->signed_source.reset();
    }
    if ((*last)->files.empty()) return check;
    if (record) {
        downloader::remember_digest_record(*record,
                                           downloader::digest_record_entry_cap((*last)->files.size()), known);
        check.record_taken = true;
    }
    downloader::FileMap read;
    const bool matches = installed_client_matches(**last, install_dir, known, &read);
    check.matches = matches;
    if (!read.empty()) {
        check.local_files = std::move(read);
        check.with_sha256 = (*last)->sha256_required;
    }
    if (matches) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["files"] = (*last)->files.size();
        events.emit(kInstallVerifiedEvent, payload);
    }
    if (!stored_sha256.empty())
        check.verified = downloader::VerifiedManifest{std::move(**last), std::move(stored_sha256)};
    return check;
}

// Without its marker the HD map phase reads every map file instead of trusting their lengths. The marker is
// reached beneath the install folder, so a map folder that leads out of it is left alone.
void forget_hdmap_marker(const std::filesystem::path& install_dir) {
    auto install = downloader::FolderHandle::open(install_dir);
    if (!install) return;
    const auto relative = platform::hdmap_dir(install_dir).lexically_relative(install_dir);
    if (relative.empty()) return;
    if (auto hdmap = install->open_folder(relative.generic_string())) downloader::remove_hdmap_marker(*hdmap);
}

// Reads every file of the install folder, telling the page how far it is; stops early on a pause. What was
// read is recorded in `known` for the check after the run and the record it leaves.
downloader::FileMap read_every_file(runtime::EventSink& events, const std::filesystem::path& install_dir,
                                    downloader::KnownDigests& known, bool sha256) {
    downloader::VerifyProgressReporter reporter(events);
    const auto& cancel = download_cancel_flag();
    return downloader::read_local_files(install_dir, &known, sha256,
                                        [&](std::size_t taken, std::size_t total) {
                                            if (cancel.load(std::memory_order_acquire)) return false;
                                            reporter.report(taken, total);
                                            return true;
                                        });
}

runtime::Status run_start_download(runtime::EventSink& events, InstallReading reading) {
    const bool read_all = reading == InstallReading::read_every_file;
    auto cdn_base = get_cdn_url();
    if (!cdn_base) return runtime::fail(cdn_base.error());
    auto client = get_http_client();
    if (!client) return runtime::fail(client.error());
    auto install_dir = platform::client_install_dir();
    if (!install_dir) return runtime::fail(install_dir.error());
    // The digests the last verified run left: files left as they were are not read again, neither for the
    // check below nor for the inventory once the manifest is in.
    const auto record = digest_record_path();
    auto known_files = std::make_unique<downloader::KnownDigests>();
    downloader::KnownDigests& known = *known_files;
    VerifiedInstallCheck check;
    if (!read_all) check = announce_verified_install(events, *install_dir, record, known);

    const auto trust = downloader::content_trust();
    bool took_verified = false;
    const std::uint32_t floor = check.version_floor ? *check.version_floor : verified_version_floor(*trust);
    auto manifest = downloader::fetch_manifest(
        **client, *cdn_base, *trust, platform::platform_key(platform::active_platform()),
        downloader::unix_now(), floor, std::move(check.verified), &took_verified);
    if (!manifest) {
        if (downloader::transfer_cancel_requested())
            return runtime::fail(std::string(downloader::kDownloadPausedError));
        return runtime::fail(manifest.error());
    }
    note_offered_client_version(manifest->version);

    // Files left as the last verified run recorded them are taken on trust; every other file is read.
    if (record && !check.record_taken && !read_all) {
        downloader::remember_digest_record(
            *record, downloader::digest_record_entry_cap(manifest->files.size()), known);
    }
    const bool sha256 = manifest->sha256_required;
    downloader::FileMap local_files = read_all ? read_every_file(events, *install_dir, known, sha256)
                                      : check.local_files && (check.with_sha256 || !sha256)
                                          ? std::move(*check.local_files)
                                          : downloader::read_local_files(*install_dir, &known, sha256);
    // The manifest is the stored copy's records, which the check found in the very map taken over here (with
    // their SHA-256): its answer holds.
    const bool checked = took_verified && check.matches;
    bool up_to_date = checked || downloader::is_up_to_date(manifest->files, local_files, sha256);
    // A run with work to do needs the signed document's bytes only once it is over.
    if (!up_to_date) manifest->signed_source = downloader::pack_signed_source(manifest->signed_source);
    bool client_running = commands::game::is_client_running();
    // A pause asked for while the manifest came in stops here, before anything in the folder changes: the
    // page may have stopped the check to play the install it was told is verified.
    if (downloader::transfer_cancel_requested())
        return runtime::fail(std::string(downloader::kDownloadPausedError));
    // A large file that moved keeps its old copy until the run is over: its chunks build the new one.
    // Without a chunk index that is the manifest's own list, which is not copied.
    std::optional<downloader::FileMap> kept_for_chunks;
    if (manifest->chunk_index) kept_for_chunks = files_kept_for_chunks(*manifest, local_files);
    const downloader::FileMap& kept = kept_for_chunks ? *kept_for_chunks : manifest->files;
    const bool remove_orphans = (!up_to_date || read_all) && !client_running;
    if (remove_orphans) downloader::clean_orphaned_files(*install_dir, kept);
    if (read_all && !client_running) forget_hdmap_marker(*install_dir);

    auto outcome = downloader::run_download(events, **client, *cdn_base, *install_dir, *manifest, local_files,
                                            get_hdmap_cdn_url(), client_running, &known);
    if (remove_orphans && kept.size() != manifest->files.size())
        downloader::clean_orphaned_files(*install_dir, manifest->files);
    // The install folder now matches the newest manifest: a record staged earlier would only take it back.
    if (std::holds_alternative<downloader::Updated>(outcome) ||
        std::holds_alternative<downloader::UpToDate>(outcome)) {
        staged_update_lock().lock()->reset();
    }

    if (auto* failed = std::get_if<downloader::Failed>(&outcome)) {
        if (failed->errors.empty()) return runtime::fail(std::string(kDownloadFailedError));
        std::string joined;
        for (const auto& text : failed->errors) joined += (joined.empty() ? "" : "; ") + text;
        return runtime::fail(joined);
    }
    if (auto* staged = std::get_if<downloader::Staged>(&outcome)) {
        auto slot = staged_update_lock().lock();
        *slot = std::move(staged->update);
        // Announced while the slot is still locked, so a page that applies at once finds the record.
        events.emit(downloader::kUpdateStagedEvent, nullptr);
        return {};
    }
    remember_verified(*manifest);
    remember_digests(record, known);
    // Everything held per file is freed after the answer rather than before it.
    runtime::release_later(std::move(*manifest));
    runtime::release_later(std::move(local_files));
    if (kept_for_chunks) runtime::release_later(std::move(*kept_for_chunks));
    runtime::release_later(std::move(known_files));
    return {};
}

}  // namespace

runtime::Status start_download(runtime::EventSink& events) {
    const DownloadRequest request = request_download();
    auto hold = hold_update_lock();
    if (!hold) return runtime::fail(hold.error());
    return start_download(events, *hold, request);
}

runtime::Status start_download(runtime::EventSink& events, const UpdateHold&, DownloadRequest request,
                               InstallReading reading, std::string_view log_name) {
    begin_download(request);
    downloader::TransferCancelScope watch_cancel(download_cancel_flag());
    RunLog run_log(events, std::string(log_name));
    auto status = run_start_download(run_log, reading);
    run_log.finish(status ? std::string_view("ok") : std::string_view(status.error()));
    return status;
}

}  // namespace commands::download
