// One download attempt of the client archive, continuing a partial file left by an earlier attempt or start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "downloader/files/temp_folder.h"
#include "downloader/inventory/background_md5.h"
#include "downloader/inventory/file_digest_queue.h"
#include "downloader/inventory/sha256.h"
#include "downloader/net/http_range.h"
#include "downloader/net/transfer_idle.h"
#include "downloader/update/archive_mend.h"
#include "downloader/update/arriving_archive.h"
#include "downloader/update/download_progress.h"
#include "downloader/update/download_run.h"
#include "downloader/update/download_stalled.h"
#include "downloader/update/download_step.h"
#include "downloader/update/resume_record.h"

namespace downloader {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t rehash_buffer_size = 1u << 20;

// Empty when `name` can be used as a file name inside the temporary folder, otherwise why not.
std::string unusable_file_name(std::string_view name) {
    if (name.empty()) return "archive name is empty";
    if (name == "." || name == "..") return "archive name '" + std::string(name) + "' is not a file name";
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return "archive name '" + std::string(name) + "' is not a plain file name";
    return {};
}

std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

// The archive file being written in the temporary folder, opened either afresh or to go on at a given length.
class ArchiveFile {
  public:
    // Opens `name` for writing at `offset`: the existing regular file cut to that length, or (0) a new file
    // in place of whatever had the name.
    runtime::Status open(const TempFolder& folder, const std::string& name, std::uint64_t offset) {
        fd_ = UniqueFd();
        auto opened = offset == 0 ? folder.create(name) : folder.open_for_writing(name);
        if (!opened) return runtime::fail(temp_error_text(opened.error()));
        fd_ = std::move(*opened);
        if (offset > 0 && (::ftruncate(fd_.get(), static_cast<off_t>(offset)) != 0 ||
                           ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0)) {
            return runtime::fail(os_error_text(errno));
        }
        return {};
    }

    runtime::Status write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return runtime::fail(os_error_text(errno));
            }
            if (written == 0) return runtime::fail("no bytes written");
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }

    // Closes the file; its length on disk is then `length()`.
    runtime::Status close() {
        if (fd_.get() < 0) return {};
        struct stat info {};
        length_ = ::fstat(fd_.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
        if (::close(fd_.release()) != 0) return runtime::fail(os_error_text(errno));
        return {};
    }

    bool is_open() const { return fd_.get() >= 0; }
    std::uint64_t length() const { return length_; }

  private:
    UniqueFd fd_;
    std::uint64_t length_ = 0;
};

// How many bytes of the archive `archive.name` an earlier attempt left in `folder` for this same archive; 0
// when there is nothing to go on with (no record, a record of another archive, anything but a regular file, a
// file longer than the archive, or anything unreadable).
std::uint64_t resumable_length(const TempFolder& folder, const ArchiveEntry& archive,
                               ResourceValidator& validator) {
    auto record = read_resume_record(folder, resume_record_name(archive.name));
    if (!record || record->archive != archive) return 0;
    auto opened = folder.open_for_reading(archive.name);
    if (!opened) return 0;
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0) return 0;
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (length > archive.size) return 0;
    validator = record->validator;
    return length;
}

// The archive's MD5 (and SHA-256 when required), taken off the downloading thread: on a thread of its own, or
// in the lane an unpacking's digest thread keeps beside the files it writes. That thread is the busiest of an
// unpacking download, so beside it the SHA-256 is taken here, on the downloading thread, which waits on the
// network or the disk most of the time.
class ArchiveDigest {
  public:
    ArchiveDigest(FileDigestQueue* shared, bool with_sha256) : shared_(shared), with_sha256_(with_sha256) {}

    // Starts afresh (and first of all); fails when the digest or its thread cannot be set up.
    runtime::Status start() {
        if (shared_ != nullptr) {
            shared_->restart_stream();
            if (with_sha256_) beside_shared_.emplace();
            return {};
        }
        own_.reset();
        try {
            own_.emplace(with_sha256_);
        } catch (const std::exception& error) {
            return runtime::fail(error.what());
        }
        return {};
    }

    void update(std::string_view bytes) {
        if (shared_ != nullptr) {
            shared_->update_stream(bytes);
            if (beside_shared_) beside_shared_->update(bytes);
        } else {
            own_->update(bytes);
        }
    }

    FileDigests finish() {
        if (shared_ == nullptr) return own_->finish_digests();
        FileDigests digests = shared_->finish_stream();
        if (beside_shared_) digests.sha256 = beside_shared_->finish();
        return digests;
    }

  private:
    FileDigestQueue* shared_;
    bool with_sha256_;
    std::optional<BackgroundMd5> own_;
    std::optional<Sha256> beside_shared_;
};

// Feeds the first `length` bytes of `name` in `folder` to `digest`.
runtime::Status digest_prefix(const TempFolder& folder, const std::string& name, std::uint64_t length,
                              ArchiveDigest& digest) {
    auto opened = folder.open_for_reading(name);
    if (!opened) return runtime::fail(temp_error_text(opened.error()));
    std::vector<char> buffer(rehash_buffer_size);
    while (length > 0) {
        ssize_t got = ::read(opened->get(), buffer.data(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size())));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return runtime::fail(os_error_text(errno));
        if (got == 0) return runtime::fail("file ends early");
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        length -= static_cast<std::uint64_t>(got);
    }
    return {};
}

std::string archive_too_long(std::uint64_t size) {
    return std::string(kArchiveTooLongPrefix) + std::to_string(size) + " bytes the manifest states";
}

void emit_download_progress(runtime::EventSink& events, const DownloadProgress& progress) {
    events.emit(kDownloadProgressEvent, to_json(progress));
}

std::string server_fault_text(const ArchiveEntry& archive, std::string_view what,
                              std::string_view digest_text) {
    return std::string(kServerSendsDamagedPrefix) + archive.name + ": " + std::string(what) + " (" +
           std::string(digest_text) + ")" + std::string(kServerFaultAdvice);
}

void forget_partial(const TempFolder& folder, const std::string& name) {
    folder.remove(name);
    folder.remove(resume_record_name(name));
}

// How one pass ended, beside its text.
struct FetchEnd {
    // A resumed file turned out wrong as a whole and starting afresh may help.
    bool restart = false;
    // Every byte is on disk but the digests are wrong (`digests`): the file and its record stay for the
    // caller to mend or drop.
    bool damaged = false;
    FileDigests digests;
};

// One pass: continue from `offset` bytes already on disk (0: from the start), ending in the checked file.
runtime::Result<fs::path> fetch_archive(HttpClient& client, const std::string& url,
                                        const ArchiveEntry& archive, const TempFolder& folder,
                                        std::uint64_t offset, ResourceValidator validator,
                                        runtime::EventSink& events, ArrivingArchive* arriving,
                                        FileDigestQueue* shared_digest, bool sha256_required, FetchEnd& end) {
    const std::string& name = archive.name;
    ArchiveDigest digest(shared_digest, sha256_required);
    if (auto started = digest.start(); !started) {
        return runtime::fail(std::string(kHashArchiveError) + started.error());
    }
    if (offset > 0) {
        if (auto digested = digest_prefix(folder, name, offset, digest); !digested) {
            return runtime::fail(std::string(kHashArchiveError) + digested.error());
        }
    }

    // An unpacking reading along is shown the bytes kept from before at once.
    auto show_to_unpacking = [&](std::uint64_t held) -> bool {
        if (arriving == nullptr) return true;
        auto reader = folder.open_for_reading(name);
        if (!reader) return false;
        arriving->begin(std::move(*reader), held);
        return true;
    };
    if (offset > 0 && !show_to_unpacking(offset)) {
        return runtime::fail(std::string(kCreateTempFileError) + name + ": cannot be read back");
    }

    std::optional<std::string> failure;
    ArchiveFile file;
    std::uint64_t start = offset;  // bytes on disk before this response's first byte
    std::optional<ProgressThrottle> throttle;
    std::uint64_t position = 0;  // where the next body byte goes in the file

    // Opens the file where this response's bytes go and records what it belongs to.
    auto begin_body = [&](const HttpHead& head, std::uint64_t at) {
        if (at == 0 && start > 0) {
            // Starting afresh after all: the digest of the old bytes is of no use.
            if (auto started = digest.start(); !started) {
                failure = std::string(kHashArchiveError) + started.error();
                return false;
            }
        }
        start = at;
        position = at;
        if (auto opened = file.open(folder, name, at); !opened) {
            failure = std::string(kCreateTempFileError) + name + ": " + opened.error();
            return false;
        }
        // Written before the first body byte: a partial file never lies on disk without its record.
        write_resume_record(folder, resume_record_name(name), ResumeRecord{archive, validator_of(head)});
        // Bytes kept from before and their continuation are already shown; a body from the start is new.
        if ((offset == 0 || at != offset) && !show_to_unpacking(at)) {
            failure = std::string(kCreateTempFileError) + name + ": cannot be read back";
            return false;
        }
        throttle.emplace(archive.size - at);
        return true;
    };
    // A transfer that receives nothing for a while says so once, and again when bytes flow after that, so
    // that the page does not show a speed that is no longer true.
    bool stalled = false;
    TransferIdleScope watch_idle([&](std::chrono::steady_clock::duration idle) {
        if (stalled) return;
        stalled = true;
        events.emit(kDownloadStalledEvent, stalled_payload(true, idle));
    });
    auto on_chunk = [&](std::string_view chunk) {
        if (stalled) {
            stalled = false;
            events.emit(kDownloadStalledEvent, stalled_payload(false, {}));
        }
        // The manifest's size is the bound: a server that sends more is stopped at the first extra byte.
        if (chunk.size() > archive.size - std::min(position, archive.size)) {
            failure = archive_too_long(archive.size);
            return false;
        }
        position += chunk.size();
        if (auto written = file.write(chunk); !written) {
            failure = std::string(kWriteError) + written.error();
            return false;
        }
        // Digesting the bytes as they are written spares reading the whole archive again afterwards; the
        // digest runs on another thread so that it does not slow the download down.
        digest.update(chunk);
        if (arriving != nullptr) arriving->advance(position);
        if (auto report = throttle->add(chunk.size())) {
            emit_download_progress(events, DownloadProgress{start + report->received, archive.size,
                                                            report->speed, kPhaseClient});
        }
        return true;
    };
    auto check_status = [&](const HttpHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = std::string(kHttpStatusPrefix) + status_text(head.status);
            return false;
        }
        return true;
    };

    // A server that announces more than the manifest states is stopped before its first byte.
    auto within_stated_size = [&](const HttpHead& head) {
        if (head.content_length && *head.content_length > archive.size) {
            failure = archive_too_long(archive.size);
            return false;
        }
        return true;
    };

    HttpStreamResult result;
    const bool fetched = offset == 0 || offset < archive.size;
    if (fetched) {
        result = get_from_offset(
            client, url, offset, archive.size, validator,
            {.accept_status = check_status, .accept_length = within_stated_size, .begin = begin_body},
            on_chunk);
    }
    if (failure) return runtime::fail(*failure);
    std::uint64_t on_disk = offset;
    if (fetched) {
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
        if (!file.is_open()) return runtime::fail(std::string(kHttpRequestFailedPrefix) + "no response");
        if (auto closed = file.close(); !closed)
            return runtime::fail(std::string(kFlushError) + closed.error());
        on_disk = file.length();
    } else {
        // Every byte was already on disk: nothing to fetch, only the checks below.
        emit_download_progress(events, DownloadProgress{archive.size, archive.size, 0.0, kPhaseClient});
    }

    if (on_disk != archive.size) {
        forget_partial(folder, name);
        end.restart = start > 0;
        return runtime::fail("Archive size mismatch: expected " + std::to_string(archive.size) +
                             " bytes, got " + std::to_string(on_disk) + " bytes");
    }
    FileDigests digests = digest.finish();
    const bool md5_wrong = digests.md5 != archive.hash;
    if (md5_wrong || (sha256_required && digests.sha256 != archive.sha256)) {
        end.restart = start > 0;
        end.damaged = true;
        end.digests = digests;
        if (md5_wrong)
            return runtime::fail("Archive hash mismatch: expected " + archive.hash + ", got " + digests.md5);
        return runtime::fail(std::string(kArchiveSha256MismatchPrefix) + archive.sha256 + ", got " +
                             digests.sha256);
    }
    // The record stays until the run is done with the archive: a start after a kill while unpacking finds a
    // whole, checked archive and needs no request.
    return folder.path() / name;
}

}  // namespace

runtime::Result<fs::path> download_archive(HttpClient& client, std::string_view cdn_base,
                                           const ArchiveEntry& archive, const fs::path& temp_dir,
                                           runtime::EventSink& events, const ArchiveDownloadOptions& options,
                                           ArchiveDownloadNotes* notes) {
    if (auto reason = unusable_file_name(archive.name); !reason.empty()) {
        return runtime::fail(std::string(kCreateTempFileError) + reason);
    }
    auto folder = TempFolder::open(temp_dir);
    if (!folder) {
        return runtime::fail(std::string(kCreateTempFileError) + temp_dir.string() + ": " +
                             temp_error_text(folder.error()));
    }
    const std::string url = std::string(cdn_base) + "/" + archive.name + "?hash=" + archive.hash;
    ArchiveDownloadNotes own_notes;
    ArchiveDownloadNotes& noted = notes != nullptr ? *notes : own_notes;
    noted.mended = false;
    noted.server_fault = false;

    ResourceValidator validator;
    const std::uint64_t offset = resumable_length(*folder, archive, validator);
    FetchEnd end;
    auto fetch = [&](std::uint64_t from, const ResourceValidator& guard) {
        end = {};
        return fetch_archive(client, url, archive, *folder, from, guard, events, options.arriving,
                             options.shared_digest, options.sha256_required, end);
    };
    auto fetched = fetch(offset, validator);
    if (!fetched && end.damaged && options.mend_budget > 0) {
        // Every byte arrived, yet the digest is wrong: rather than all of it, only what is damaged is fetched
        // again, under the version the bytes held were sent with.
        auto record = read_resume_record(*folder, resume_record_name(archive.name));
        const ResourceValidator sent_with = record ? record->validator : ResourceValidator{};
        events.emit(kDownloadStepEvent, step_payload(kStepVerifying));
        ArchiveMend mend = mend_archive(client, url, archive, *folder, sent_with, options.sha256_required,
                                        options.mend_budget);
        switch (mend.outcome) {
            case ArchiveMend::Outcome::mended:
                std::cerr << "archive mended: " << mend.damaged_entries << " damaged entries, "
                          << mend.fetched << " bytes fetched again\n";
                noted.mended = true;
                return folder->path() / archive.name;
            case ArchiveMend::Outcome::same_bytes:
                forget_partial(*folder, archive.name);
                noted.server_fault = true;
                return runtime::fail(server_fault_text(archive, mend.text, fetched.error()));
            case ArchiveMend::Outcome::failed:
                // What was mended stays with its record: the next attempt goes on from there.
                return runtime::fail(std::move(mend.text));
            case ArchiveMend::Outcome::not_located:
                std::cerr << "damaged archive not mended: " << mend.text << '\n';
                break;
        }
    }
    if (!fetched && end.damaged) forget_partial(*folder, archive.name);
    // Bytes kept from before that do not add up to the archive are dropped, and the download starts over
    // once.
    if (!fetched && end.restart) fetched = fetch(0, {});
    if (!fetched && end.damaged) {
        forget_partial(*folder, archive.name);
        // The same wrong archive twice: the server holds it so, and asking again would only repeat it.
        const std::string wrong = end.digests.md5 + end.digests.sha256;
        if (options.mend_budget > 0 && wrong == noted.wrong_digest) {
            noted.server_fault = true;
            return runtime::fail(
                server_fault_text(archive, "the same wrong archive came twice", fetched.error()));
        }
        noted.wrong_digest = wrong;
    }
    return fetched;
}

}  // namespace downloader
