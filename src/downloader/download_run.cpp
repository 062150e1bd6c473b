// One download attempt of the client archive, and the run around it: decide, download, unpack, check, retry.
#include "downloader/download_run.h"

#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "downloader/background_md5.h"
#include "downloader/download_complete.h"
#include "downloader/download_progress.h"
#include "downloader/extract_zip.h"
#include "downloader/hdmap_sync.h"
#include "downloader/install_check.h"
#include "downloader/local_inventory.h"
#include "downloader/output_file.h"

namespace downloader {
namespace fs = std::filesystem;
namespace {

// Empty when `name` can be used as a file name inside the temporary folder, otherwise why not.
std::string unusable_file_name(std::string_view name) {
    if (name.empty()) return "archive name is empty";
    if (name == "." || name == "..") return "archive name '" + std::string(name) + "' is not a file name";
    // The length 3 is given explicitly so that the NUL byte belongs to the searched set; built
    // from the literal alone, the view would stop before it and a name with an embedded NUL would
    // pass.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return "archive name '" + std::string(name) + "' is not a plain file name";
    return {};
}

void emit_progress(runtime::EventSink& events, const DownloadProgress& progress) {
    events.emit(kDownloadProgressEvent, to_json(progress));
}

void emit_complete(runtime::EventSink& events, const DownloadComplete& complete) {
    events.emit(kDownloadCompleteEvent, to_json(complete));
}

DownloadOutcome fail_run(runtime::EventSink& events, std::string text) {
    // The event gets a copy of the text, so moving it into the returned outcome afterwards is
    // fine.
    emit_complete(events, DownloadComplete{false, {text}, 0});
    return Failed{{std::move(text)}};
}

// Downloads, checks and (unless the client runs) unpacks and verifies; the last error, or nothing on success.
struct AttemptResult {
    // Set only when the client runs: the checked archive, left in the temporary folder. With both
    // members empty, the attempt unpacked and verified the install.
    std::optional<fs::path> staged_archive;
    std::optional<std::string> error;
};

// Each step runs only if the one before it succeeded, and a failure comes back as text for
// run_download to keep. Nothing is carried between attempts, so every retry starts with a new
// download.
AttemptResult run_attempt(int attempt, runtime::EventSink& events, HttpClient& client,
                          std::string_view cdn_base, const fs::path& install_dir, const Manifest& manifest,
                          const fs::path& temp_dir, bool client_running) {
    auto archive = download_archive(client, cdn_base, manifest.archive, temp_dir, events);
    // The counter starts at 0, so the first failed download reads "Attempt 1: ...". Unpacking and
    // check errors carry no attempt number.
    if (!archive) return {std::nullopt, "Attempt " + std::to_string(attempt + 1) + ": " + archive.error()};
    // A running client stops the attempt here, before anything in the install folder is touched.
    if (client_running) return {*archive, std::nullopt};

    if (auto extracted = extract_archive(*archive, install_dir); !extracted) {
        return {std::nullopt, std::string(kExtractionFailedPrefix) + extracted.error()};
    }
    // A failed removal does not matter: after a success, and after the last failed attempt,
    // run_download deletes the whole temporary folder.
    std::error_code ignored;
    fs::remove(*archive, ignored);

    // The inventory is read after unpacking, so the manifest is compared with what is now on disk
    // and not with the list taken before the run.
    if (auto checked = check_install(manifest.files, read_local_files(install_dir)); !checked) {
        return {std::nullopt, checked.error()};
    }
    return {};
}

}  // namespace

// Places the temporary folder beside the install folder: "/opt/app" gives "/opt/" + kTempDirName.
// A path ending in a slash has no file name, so "/opt/app/" is first reduced to "/opt/app";
// otherwise its parent would be the install folder itself.
fs::path temp_dir_for(const fs::path& install_dir) {
    fs::path folder = install_dir.has_filename() ? install_dir : install_dir.parent_path();
    fs::path parent = folder.parent_path();
    // A bare relative name such as "app" has an empty parent and "/" is its own parent; in both
    // cases the temporary folder goes inside the given folder.
    if (parent.empty() || parent == folder) return folder / kTempDirName;
    return parent / kTempDirName;
}

// Streams the archive to disk while digesting it, then accepts it only if both size and digest
// match the manifest. The two callbacks report their own errors through `failure`, since all they
// can return is whether to go on. The target stays on disk when a check fails.
runtime::Result<fs::path> download_archive(HttpClient& client, std::string_view cdn_base,
                                           const ArchiveEntry& archive, const fs::path& temp_dir,
                                           runtime::EventSink& events) {
    if (auto reason = unusable_file_name(archive.name); !reason.empty()) {
        return runtime::fail(std::string(kCreateTempFileError) + reason);
    }
    const fs::path target = temp_dir / archive.name;
    const std::string url = std::string(cdn_base) + "/" + archive.name + "?hash=" + archive.hash;

    std::optional<std::string> failure;
    std::optional<OutputFile> file;
    std::uint64_t total = 0;
    std::optional<ProgressThrottle> throttle;
    std::optional<BackgroundMd5> digest;
    try {
        // Constructing the digest can throw; the exception is turned into an ordinary error before
        // any request is made.
        digest.emplace();
    } catch (const std::exception& error) {
        return runtime::fail(std::string(kHashArchiveError) + error.what());
    }

    auto on_head = [&](const HttpHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = std::string(kHttpStatusPrefix) + status_text(head.status);
            return false;
        }
        // This total only feeds the progress display; the size check further down uses the
        // manifest's size, whatever length the server announced.
        total = head.content_length.value_or(archive.size);
        auto created = OutputFile::create(target);
        if (!created) {
            failure = std::string(kCreateTempFileError) + created.error();
            return false;
        }
        file.emplace(std::move(*created));
        throttle.emplace(total);
        return true;
    };
    // Relies on on_head having accepted the response, because that is where `file` and `throttle`
    // get their values.
    auto on_chunk = [&](std::string_view chunk) {
        if (auto written = file->write(chunk); !written) {
            failure = std::string(kWriteError) + written.error();
            return false;
        }
        // Digesting the bytes as they are written spares reading the whole archive again afterwards; the
        // digest runs on a thread of its own so that it does not slow the download down.
        digest->update(chunk);
        // An empty report means that no progress event is due for this chunk.
        if (auto report = throttle->add(chunk.size())) {
            emit_progress(events, DownloadProgress{report->received, total, report->speed, kPhaseClient});
        }
        return true;
    };

    HttpStreamResult result = client.stream_get(url, {}, on_head, on_chunk);
    // Tested before the outcome: when a callback stopped the transfer, its text says why, while
    // the outcome could only say that the download stopped.
    if (failure) return runtime::fail(*failure);
    switch (result.outcome) {
        case HttpOutcome::request_failed:
            return runtime::fail(std::string(kHttpRequestFailedPrefix) + result.error);
        case HttpOutcome::body_failed:
            return runtime::fail(std::string(kStreamError) + result.error);
        case HttpOutcome::aborted:
            return runtime::fail(std::string(kStreamError) + "download stopped");
        case HttpOutcome::completed:
            break;
    }
    // A completed request whose head never reached on_head has created no file, and the optional
    // must not be dereferenced below.
    if (!file) return runtime::fail(std::string(kHttpRequestFailedPrefix) + "no response");

    // The file is closed before it is measured, so an error that shows up only on closing is
    // reported as such and not as a size mismatch.
    if (auto closed = file->close(); !closed) return runtime::fail(std::string(kFlushError) + closed.error());

    std::error_code size_error;
    std::uintmax_t on_disk = fs::file_size(target, size_error);
    // A size that cannot be read counts as 0, and the mismatch text then says "got 0 bytes".
    if (size_error) on_disk = 0;
    if (on_disk != archive.size) {
        return runtime::fail("Archive size mismatch: expected " + std::to_string(archive.size) +
                             " bytes, got " + std::to_string(on_disk) + " bytes");
    }
    std::string hash = digest->finish();
    // The strings are compared exactly, so the manifest's hash must use the same notation and
    // letter case as finish() returns.
    if (hash != archive.hash) {
        return runtime::fail("Archive hash mismatch: expected " + archive.hash + ", got " + hash);
    }
    return target;
}

// Ends in one of four ways: UpToDate, Updated, Staged or Failed. All but Staged emit the complete
// event here; Staged hands the archive, manifest and temporary folder to the caller.
DownloadOutcome run_download(runtime::EventSink& events, HttpClient& client, std::string_view cdn_base,
                             const fs::path& install_dir, const Manifest& manifest,
                             const FileMap& local_files, const std::optional<std::string>& hdmap_base,
                             bool client_running) {
    // Even with nothing to download the HD map sync runs, and listeners get a 0 of 0 progress
    // event ahead of the complete event.
    if (is_up_to_date(manifest.files, local_files)) {
        sync_hdmap(events, install_dir, client, hdmap_base, client_running);
        emit_progress(events, DownloadProgress{0, 0, 0.0, kPhaseClient});
        emit_complete(events, DownloadComplete{true, {}, 0});
        return UpToDate{};
    }

    const fs::path temp_dir = temp_dir_for(install_dir);
    std::error_code create_error;
    fs::create_directories(temp_dir, create_error);
    // Covers a path that exists but is no folder, in case creation reported no error for it.
    // is_directory may set create_error itself, hence the second test, which keeps that error from
    // being overwritten.
    if (!create_error && !fs::is_directory(temp_dir, create_error) && !create_error) {
        create_error = std::make_error_code(std::errc::not_a_directory);
    }
    if (create_error) return fail_run(events, std::string(kCreateTempDirError) + create_error.message());

    std::string last_error;
    for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
        AttemptResult result =
            run_attempt(attempt, events, client, cdn_base, install_dir, manifest, temp_dir, client_running);
        if (result.error) {
            // Only the most recent error survives; the text in Failed describes the last attempt.
            last_error = std::move(*result.error);
            continue;
        }
        // The temporary folder must not be removed on this path, because the staged archive lies
        // in it.
        if (result.staged_archive) return Staged{StagedUpdate{*result.staged_archive, manifest, temp_dir}};

        std::error_code ignored;
        fs::remove_all(temp_dir, ignored);
        // The flag can be a plain false: with a running client, a successful attempt has already
        // returned as Staged.
        sync_hdmap(events, install_dir, client, hdmap_base, false);
        emit_complete(events, DownloadComplete{true, {}, static_cast<std::uint32_t>(manifest.files.size())});
        return Updated{};
    }

    std::error_code ignored;
    fs::remove_all(temp_dir, ignored);
    return fail_run(events, last_error);
}

}  // namespace downloader
