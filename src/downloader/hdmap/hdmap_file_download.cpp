// Streaming one HD map file to disk with digest, size check, progress and the final rename.
#include "downloader/hdmap/hdmap_file_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "downloader/inventory/md5.h"
#include "downloader/inventory/sha256.h"
#include "downloader/net/http_range.h"
#include "downloader/update/download_progress.h"

namespace downloader {
namespace {

runtime::Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return runtime::fail(std::generic_category().message(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Where the server's validator of the bytes in a ".part" file is kept: on the file itself, so it goes with
// them. File systems without extended attributes resume without If-Range; the final digest still decides.
constexpr const char* validator_attribute = "user.quorvin.validator";
constexpr std::size_t max_validator_size = 1024;
constexpr std::size_t rehash_buffer_size = 1u << 16;

std::string os_error_text(int code) {
    return std::generic_category().message(code);
}

// The file's MD5, and its SHA-256 when the manifest requires one, taken as its bytes are written.
struct PartDigest {
    explicit PartDigest(bool with_sha256) {
        if (with_sha256) sha256.emplace();
    }
    void update(std::string_view bytes) {
        md5.update(bytes);
        if (sha256) sha256->update(bytes);
    }
    Md5 md5;
    std::optional<Sha256> sha256;
};

// The ".part" file of one HD map file, in the file's own folder below the HD map folder.
class PartFile {
  public:
    PartFile(const FolderHandle& hdmap_folder, const std::filesystem::path& shown_folder,
             std::string_view name)
        : hdmap_folder_(hdmap_folder), path_(hdmap_part_path(shown_folder, name)) {
        const std::string text(name);
        const auto slash = text.rfind('/');
        subfolder_ = slash == std::string::npos ? std::string() : text.substr(0, slash);
        leaf_ = slash == std::string::npos ? text : text.substr(slash + 1);
        part_leaf_ = leaf_ + std::string(hdmap_part_suffix);
    }

    // The length of a ".part" file an earlier attempt or run left that can be gone on with: a regular file
    // (never through a link, never waited on) no longer than the file; 0 otherwise.
    std::uint64_t resumable_length(std::uint64_t size) {
        if (!open_parent()) return 0;
        auto opened = parent_->open_beneath(part_leaf_, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (!opened) return 0;
        struct stat info {};
        if (::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
        const auto length = static_cast<std::uint64_t>(info.st_size);
        if (length > size) return 0;
        int flags = ::fcntl(opened->get(), F_GETFL);
        if (flags >= 0) ::fcntl(opened->get(), F_SETFL, flags & ~O_NONBLOCK);
        fd_ = std::move(*opened);
        return length;
    }

    // The validator kept with the bytes on disk; empty when there is none.
    ResourceValidator validator() const {
        std::string text(max_validator_size, '\0');
        ssize_t length = ::fgetxattr(fd_.get(), validator_attribute, text.data(), text.size());
        if (length <= 0) return {};
        text.resize(static_cast<std::size_t>(length));
        const auto newline = text.find('\n');
        if (newline == std::string::npos) return {};
        return ResourceValidator{text.substr(0, newline), text.substr(newline + 1)};
    }

    // Feeds the first `length` bytes on disk to `digest`, leaving the file positioned after them.
    runtime::Status digest_prefix(std::uint64_t length, PartDigest& digest) {
        std::vector<char> buffer(rehash_buffer_size);
        if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return runtime::fail(os_error_text(errno));
        while (length > 0) {
            ssize_t got = ::read(fd_.get(), buffer.data(),
                                 static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size())));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return runtime::fail(os_error_text(errno));
            if (got == 0) return runtime::fail("file ends early");
            digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            length -= static_cast<std::uint64_t>(got);
        }
        return {};
    }

    // Makes the bytes from `offset` on the ones to (over)write: the kept file cut there, or (0, or no kept
    // file) a new one in place of whatever had the name (a link is replaced, never followed). Records
    // `validator` with them. Fails with "failed to create <part path>: …".
    runtime::Status begin(std::uint64_t offset, const ResourceValidator& validator) {
        if (offset == 0 || fd_.get() < 0) {
            fd_ = UniqueFd();
            int code = 0;
            if (!open_parent()) {
                code = parent_error_;
            } else {
                ::unlinkat(parent_->fd(), part_leaf_.c_str(), 0);
                int fd = ::openat(parent_->fd(), part_leaf_.c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
                if (fd >= 0) fd_ = UniqueFd(fd);
                code = errno;
            }
            if (fd_.get() < 0) {
                return runtime::fail(std::string(hdmap_create_error_prefix) + path_.string() + ": " +
                                     folder_error_text(code));
            }
        } else if (::ftruncate(fd_.get(), static_cast<off_t>(offset)) != 0 ||
                   ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            return runtime::fail(std::string(hdmap_write_error_prefix) + os_error_text(errno));
        }
        const std::string text = validator.etag + "\n" + validator.last_modified;
        if (text.size() > 1 && text.size() <= max_validator_size) {
            ::fsetxattr(fd_.get(), validator_attribute, text.data(), text.size(), 0);
        } else {
            ::fremovexattr(fd_.get(), validator_attribute);
        }
        return {};
    }

    runtime::Status write(std::string_view bytes) { return write_all(fd_.get(), bytes); }
    bool is_open() const { return fd_.get() >= 0; }

    runtime::Status close() {
        // The descriptor is released even when close reports an error; retrying could close someone else's.
        if (fd_.get() >= 0 && ::close(fd_.release()) != 0) return runtime::fail(os_error_text(errno));
        return {};
    }

    // Drops the bytes on disk: the next attempt starts from the first byte.
    void discard() {
        fd_ = UniqueFd();
        if (open_parent()) ::unlinkat(parent_->fd(), part_leaf_.c_str(), 0);
    }

    // Renames the checked ".part" file over the final one; 0 or errno.
    int commit() {
        if (!open_parent()) return parent_error_;
        if (::renameat(parent_->fd(), part_leaf_.c_str(), parent_->fd(), leaf_.c_str()) != 0) return errno;
        return 0;
    }

  private:
    bool open_parent() {
        if (parent_) return true;
        auto opened = hdmap_folder_.open_folder(subfolder_);
        if (!opened) {
            parent_error_ = opened.error();
            return false;
        }
        parent_.emplace(std::move(*opened));
        return true;
    }

    const FolderHandle& hdmap_folder_;
    std::filesystem::path path_;
    std::string subfolder_;
    std::string leaf_;
    std::string part_leaf_;
    std::optional<FolderHandle> parent_;
    int parent_error_ = 0;
    UniqueFd fd_;
};

// One pass: from `offset` bytes kept on disk (0: from the first byte) to the checked file renamed into place.
// `restart` is set when kept bytes turned out wrong as a whole and starting from the first byte may help.
runtime::Status fetch_part(runtime::EventSink& events, HttpClient& client, const std::string& url,
                           const ManifestEntry& entry, PartFile& part, std::uint64_t offset,
                           std::uint64_t finished_bytes, std::uint64_t total_bytes, bool sha256_required,
                           bool& restart) {
    std::optional<PartDigest> md5(std::in_place, sha256_required);
    ResourceValidator validator;
    if (offset > 0) {
        validator = part.validator();
        if (!part.digest_prefix(offset, *md5)) offset = 0;
    }
    std::uint64_t start = offset;  // bytes on disk before this response's first byte
    std::uint64_t position = 0;    // where the next body byte goes
    std::optional<ProgressThrottle> throttle;
    bool began = false;
    // The first failure seen inside a callback; it outranks what the transfer reports afterwards.
    std::optional<std::string> failure;
    // Set for failures after which the bytes on disk are of no use to a later attempt.
    bool drop_part = false;

    auto too_long = [&] {
        failure = std::string(hdmap_too_long_prefix) + std::to_string(entry.size) + " bytes listed";
        drop_part = true;
    };
    auto check_status = [&](const HttpHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = std::string(hdmap_status_error_prefix) + status_text(head.status);
            drop_part = true;
            return false;
        }
        return true;
    };
    auto begin_body = [&](const HttpHead& head, std::uint64_t at) {
        if (at == 0 && start > 0) md5.emplace(sha256_required);
        start = at;
        position = at;
        if (auto begun = part.begin(at, validator_of(head)); !begun) {
            failure = begun.error();
            return false;
        }
        began = true;
        throttle.emplace(entry.size - at);
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        // An empty piece is no progress; counting it would report a zero-length file.
        if (chunk.empty()) return true;
        if (chunk.size() > entry.size - position) {
            too_long();
            return false;
        }
        if (auto written = part.write(chunk); !written) {
            failure = std::string(hdmap_write_error_prefix) + written.error();
            return false;
        }
        position += chunk.size();
        md5->update(chunk);
        if (auto report = throttle->add(chunk.size())) {
            DownloadProgress progress{.received = finished_bytes + start + report->received,
                                      .total = total_bytes,
                                      .speed = report->speed,
                                      .phase = kPhaseHdmap};
            events.emit(kDownloadProgressEvent, to_json(progress));
        }
        return true;
    };

    // A server that announces more than the list states is stopped before its first byte.
    auto within_listed_size = [&](const HttpHead& head) {
        if (head.content_length && *head.content_length > entry.size) {
            too_long();
            return false;
        }
        return true;
    };
    HttpStreamResult result;
    const bool fetched = offset == 0 || offset < entry.size;
    if (fetched) {
        result = get_from_offset(
            client, url, offset, entry.size, validator,
            {.accept_status = check_status, .accept_length = within_listed_size, .begin = begin_body},
            on_chunk);
    }
    if (!fetched) {
        // Every byte was already on disk: only the checks below.
        start = 0;
        position = offset;
        events.emit(kDownloadProgressEvent, to_json(DownloadProgress{.received = finished_bytes + entry.size,
                                                                     .total = total_bytes,
                                                                     .speed = 0.0,
                                                                     .phase = kPhaseHdmap}));
    }
    if (failure) {
        if (drop_part) part.discard();
        return runtime::fail(*failure);
    }
    if (fetched) {
        if (!result.head) return runtime::fail(std::string(hdmap_request_error_prefix) + result.error);
        if (result.outcome != HttpOutcome::completed || !began) {
            std::string cause = result.error.empty() ? std::string("response body not read") : result.error;
            return runtime::fail(std::string(hdmap_stream_error_prefix) + cause);
        }
    }
    if (auto closed = part.close(); !closed) {
        return runtime::fail(std::string(hdmap_flush_error_prefix) + closed.error());
    }
    if (position != entry.size) {
        part.discard();
        restart = start > 0;
        return runtime::fail(std::string(hdmap_size_mismatch_prefix) + std::to_string(entry.size) +
                             " bytes, got " + std::to_string(position));
    }
    std::string digest = md5->md5.finish();
    if (digest != entry.hash) {
        part.discard();
        restart = start > 0;
        return runtime::fail(std::string(hdmap_hash_mismatch_prefix) + entry.hash + ", got " + digest);
    }
    if (md5->sha256) {
        if (std::string sha256 = md5->sha256->finish(); sha256 != entry.sha256) {
            part.discard();
            restart = start > 0;
            return runtime::fail(std::string(hdmap_sha256_mismatch_prefix) + entry.sha256 + ", got " +
                                 sha256);
        }
    }
    if (int renamed = part.commit(); renamed != 0) {
        return runtime::fail(std::string(hdmap_rename_error_prefix) + os_error_text(renamed));
    }
    return {};
}

}  // namespace

std::string hdmap_file_url(std::string_view base_url, std::string_view rev, std::string_view name,
                           std::string_view hash) {
    std::string url;
    url.reserve(base_url.size() + rev.size() + name.size() + hash.size() + 8);
    url.append(base_url).append("/").append(rev).append("/").append(name).append("?hash=").append(hash);
    return url;
}

std::filesystem::path hdmap_part_path(const std::filesystem::path& hdmap_folder, std::string_view name) {
    std::filesystem::path part = hdmap_folder / std::filesystem::path(name);
    part += std::string(hdmap_part_suffix);
    return part;
}

runtime::Status download_hdmap_file(runtime::EventSink& events, HttpClient& client, std::string_view base_url,
                                    std::string_view rev, std::string_view name, const ManifestEntry& entry,
                                    const std::filesystem::path& hdmap_folder, std::uint64_t finished_bytes,
                                    std::uint64_t total_bytes, bool sha256_required) {
    auto folder = FolderHandle::open(hdmap_folder);
    if (!folder) {
        return runtime::fail(std::string(hdmap_create_error_prefix) +
                             hdmap_part_path(hdmap_folder, name).string() + ": " +
                             folder_error_text(folder.error()));
    }
    return download_hdmap_file(events, client, base_url, rev, name, entry, *folder, hdmap_folder,
                               finished_bytes, total_bytes, sha256_required);
}

runtime::Status download_hdmap_file(runtime::EventSink& events, HttpClient& client, std::string_view base_url,
                                    std::string_view rev, std::string_view name, const ManifestEntry& entry,
                                    const FolderHandle& hdmap_folder,
                                    const std::filesystem::path& shown_folder, std::uint64_t finished_bytes,
                                    std::uint64_t total_bytes, bool sha256_required) {
    PartFile part(hdmap_folder, shown_folder, name);
    const std::string url = hdmap_file_url(base_url, rev, name, entry.hash.str());
    bool restart = false;
    auto fetched = fetch_part(events, client, url, entry, part, part.resumable_length(entry.size),
                              finished_bytes, total_bytes, sha256_required, restart);
    // Bytes kept from before that do not add up to the file are dropped, and the file is fetched once more
    // from its first byte.
    if (!fetched && restart)
        fetched = fetch_part(events, client, url, entry, part, 0, finished_bytes, total_bytes,
                             sha256_required, restart);
    return fetched;
}

}  // namespace downloader
