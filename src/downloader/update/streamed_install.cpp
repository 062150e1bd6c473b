// The directory by range, then one download feeding an unpacking thread, then the checks and one rename.
#include "downloader/update/streamed_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <system_error>

#include "downloader/archive/extract_zip.h"
#include "downloader/archive/zip_directory.h"
#include "downloader/files/temp_folder.h"
#include "downloader/inventory/file_digest_queue.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/inventory/sha256.h"
#include "downloader/net/transfer_cancel.h"
#include "downloader/update/archive_mend.h"
#include "downloader/update/arriving_archive.h"
#include "downloader/update/directory_fetch.h"
#include "downloader/update/download_run.h"
#include "downloader/update/download_step.h"
#include "downloader/update/install_check.h"
#include "downloader/update/resume_record.h"
#include "downloader/update/unpacked_from_signed_archive.h"

namespace downloader {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view move_failed = "Failed to move the unpacked client into place: ";

// True when the folder at `path` (not a link) has no entries at all.
bool is_empty_folder(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(folder);
    return empty;
}

// What is kept of the directory's bytes while the archive downloads: their length and SHA-256, not the bytes
// themselves, which for a large client are tens of megabytes.
struct EndBytesPrint {
    std::uint64_t size = 0;
    std::string sha256;
};

EndBytesPrint print_of(std::string_view end_bytes) {
    Sha256 digest;
    digest.update(end_bytes);
    return {end_bytes.size(), digest.finish()};
}

// True when the archive at `archive` holds the bytes `print` describes from `offset` to its end.
bool holds_end_bytes(const fs::path& archive, std::uint64_t offset, const EndBytesPrint& print) {
    auto opened = open_file_in_temp_folder(archive);
    if (!opened) return false;
    constexpr std::uint64_t piece = std::uint64_t{1} << 20;
    Sha256 digest;
    std::string found;
    for (std::uint64_t done = 0; done < print.size;) {
        found.resize(static_cast<std::size_t>(std::min(piece, print.size - done)));
        if (!read_archive_at(opened->get(), offset + done, found)) return false;
        digest.update(found);
        done += found.size();
    }
    if (digest.finish() != print.sha256) return false;
    char beyond = 0;
    return ::pread(opened->get(), &beyond, 1, static_cast<off_t>(offset + print.size)) == 0;
}

// Puts the unpacked folder where the install folder goes: its parent is created when missing, and an empty
// install folder is replaced. rename(2) refuses a folder that is not empty.
runtime::Status move_into_place(const fs::path& unpacked, const fs::path& install_dir) {
    std::error_code ignored;
    if (install_dir.has_parent_path()) fs::create_directories(install_dir.parent_path(), ignored);
    if (::rename(unpacked.c_str(), install_dir.c_str()) != 0) {
        return runtime::fail(std::string(move_failed) + std::generic_category().message(errno) + " (" +
                             install_dir.string() + ")");
    }
    return {};
}

}  // namespace

bool can_stream_install(const fs::path& install_dir, const fs::path& temp_dir) {
    struct stat temp {};
    if (::stat(temp_dir.c_str(), &temp) != 0) return false;
    struct stat install {};
    if (::lstat(install_dir.c_str(), &install) == 0) {
        return S_ISDIR(install.st_mode) && install.st_dev == temp.st_dev && is_empty_folder(install_dir);
    }
    if (errno != ENOENT) return false;
    // Missing: it will be made on the file system of its nearest existing ancestor.
    fs::path ancestor = install_dir.parent_path();
    while (!ancestor.empty()) {
        struct stat found {};
        if (::stat(ancestor.c_str(), &found) == 0)
            return S_ISDIR(found.st_mode) && found.st_dev == temp.st_dev;
        if (errno != ENOENT || ancestor == ancestor.parent_path()) return false;
        ancestor = ancestor.parent_path();
    }
    return false;
}

StreamedInstall run_streamed_install(int attempt, runtime::EventSink& events, HttpClient& client,
                                     std::string_view cdn_base, const fs::path& install_dir,
                                     const Manifest& manifest, const fs::path& temp_dir, KnownDigests* known,
                                     ArchiveDownloadNotes& notes) {
    using Outcome = StreamedInstall::Outcome;
    const ArchiveEntry& archive = manifest.archive;
    if (archive.name.empty() || archive.name.find_first_of("/\\") != std::string::npos ||
        archive.name == "." || archive.name == "..") {
        return {Outcome::not_used, "archive name is not a plain file name"};
    }
    const std::string url = std::string(cdn_base) + "/" + archive.name + "?hash=" + archive.hash;
    ResourceValidator validator;
    auto fetched = fetch_zip_directory(client, url, archive.size, validator);
    if (!fetched) {
        if (transfer_cancel_requested()) return {Outcome::paused, {}};
        return {Outcome::not_used, fetched.error()};
    }

    const EndBytesPrint end_print = print_of(fetched->end_bytes);
    std::string().swap(fetched->end_bytes);
    // Whatever a killed run left unpacked is started over: only this attempt's bytes are trusted.
    const fs::path unpacked = temp_dir / (archive.name + std::string(kUnpackingSuffix));
    std::error_code ignored;
    fs::remove_all(unpacked, ignored);
    auto discard = [&](Outcome outcome, std::string text) {
        fs::remove_all(unpacked, ignored);
        return StreamedInstall{outcome, std::move(text)};
    };

    ArrivingArchive arriving;
    KnownDigests written;
    // One thread digests both the archive as it arrives and the files unpacked from it, side by side (the
    // archive's SHA-256, when required, is taken by the download itself). The archive's SHA-256 vouches for
    // the files' (unpacked_from_signed_archive.h).
    const bool sha256 = manifest.sha256_required;
    std::optional<FileDigestQueue> digests(std::in_place, written);
    const ExtractionLimits limits = limits_for(manifest.files);
    const ArchiveBytes bytes = [&](std::uint64_t length) { return arriving.wait_for(length); };
    std::future<runtime::Status> unpacking;
    try {
        unpacking = std::async(std::launch::async, [&]() -> runtime::Status {
            runtime::Status extracted;
            try {
                extracted = extract_arriving_zip(fetched->directory, bytes, unpacked, limits, &*digests);
            } catch (const std::exception& error) {
                extracted = runtime::fail(std::string("Extraction task failed: ") + error.what());
            }
            return extracted;
        });
    } catch (const std::exception& error) {
        return discard(Outcome::not_used, std::string("no thread to unpack on: ") + error.what());
    }
    // However the download ends, the unpacking is told, so that it never waits for bytes that will not come.
    struct EndOfBytes {
        ArrivingArchive& arriving;
        ~EndOfBytes() { arriving.end("download stopped"); }
    } end_of_bytes{arriving};
    auto downloaded = download_archive(client, cdn_base, archive, temp_dir, events,
                                       {.arriving = &arriving,
                                        .shared_digest = &*digests,
                                        .sha256_required = sha256,
                                        .mend_budget = mend_scan_budget(manifest.files)},
                                       &notes);
    arriving.end(downloaded ? std::nullopt : std::optional<std::string>(downloaded.error()));
    // What is left to unpack is unpacked now.
    if (downloaded) events.emit(kDownloadStepEvent, step_payload(kStepUnpacking));
    const runtime::Status extracted = unpacking.get();
    // Every file handed over is digested and recorded in `written` once the queue is gone.
    digests.reset();

    if (!downloaded) {
        // A pause keeps the partial archive for the next run.
        if (transfer_cancel_requested()) return discard(Outcome::paused, {});
        auto failed =
            discard(Outcome::failed, "Attempt " + std::to_string(attempt + 1) + ": " + downloaded.error());
        failed.download_failed = true;
        return failed;
    }
    // Part of what was unpacked came from the bytes the mending replaced.
    if (notes.mended) return discard(Outcome::not_used, "the archive was mended after it arrived");
    // The checked archive stays with its record: the next attempt unpacks it without fetching it again.
    if (!extracted) return discard(Outcome::failed, std::string(kExtractionFailedPrefix) + extracted.error());
    // The entries were placed by the directory fetched first; the checked archive must hold that very one.
    if (!holds_end_bytes(*downloaded, fetched->directory.location.offset, end_print)) {
        return discard(Outcome::failed, std::string(kExtractionFailedPrefix) +
                                            "the archive's directory differs from the one fetched first");
    }
    // Done with: the directory and its bytes are as large as a tenth of the client's file list.
    *fetched = FetchedDirectory{};
    events.emit(kDownloadStepEvent, step_payload(kStepVerifying));
    if (sha256) vouch_for_unpacked_files(manifest.files, written);
    if (auto checked = check_unpacked(manifest.files, unpacked, written, sha256); !checked) {
        return discard(Outcome::failed, checked.error());
    }
    if (auto moved = move_into_place(unpacked, install_dir); !moved)
        return discard(Outcome::failed, moved.error());
    fs::remove(*downloaded, ignored);
    fs::remove(resume_record_path(*downloaded), ignored);
    if (known != nullptr) known->merge(written);
    return {Outcome::installed, {}};
}

}  // namespace downloader
