// Streaming one HD map file to disk with digest, size check, progress and the final rename.
#include "downloader/hdmap_file_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "downloader/download_progress.h"
#include "downloader/md5.h"

namespace downloader {
namespace {

// Streams one listed file over HTTP into a ".part" file beside its destination and gives it the
// final name only once its length and MD5 agree with the manifest entry. The work hangs on two
// callbacks passed to the client: the head callback judges the response and opens the file, the
// chunk callback writes, hashes and reports progress. They share the descriptor, folder handle,
// throttle, digest and first failure as captured locals, so the chunk callback relies on the head
// callback having accepted the response. Afterwards the order is failure checks, close, size,
// digest, rename.
runtime::Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // A signal that arrives before any byte is written gives EINTR with nothing consumed,
            // so the same bytes are offered again.
            if (errno == EINTR) continue;
            return runtime::fail(std::generic_category().message(errno));
        }
        // write may take fewer bytes than offered: if 4 of 10 are taken, the remaining 6 go into
        // the next call.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

std::string hdmap_file_url(std::string_view base_url, std::string_view rev, std::string_view name,
                           std::string_view hash) {
    std::string url;
    // The 8 covers the fixed text: two slashes and the six characters of "?hash=".
    url.reserve(base_url.size() + rev.size() + name.size() + hash.size() + 8);
    url.append(base_url).append("/").append(rev).append("/").append(name).append("?hash=").append(hash);
    return url;
}

std::filesystem::path hdmap_part_path(const std::filesystem::path& hdmap_folder, std::string_view name) {
    std::filesystem::path part = hdmap_folder / std::filesystem::path(name);
    // += extends the last component, so "a.bin" becomes "a.bin.part"; the / operator would turn
    // the suffix into a file name of its own.
    part += std::string(hdmap_part_suffix);
    return part;
}

// Opens the map folder and hands over to the handle-based overload. The path still goes along
// because that overload names it in its error text; the files themselves are reached through the
// handle.
runtime::Status download_hdmap_file(runtime::EventSink& events, HttpClient& client, std::string_view base_url,
                                    std::string_view rev, std::string_view name, const ManifestEntry& entry,
                                    const std::filesystem::path& hdmap_folder, std::uint64_t finished_bytes,
                                    std::uint64_t total_bytes) {
    auto folder = FolderHandle::open(hdmap_folder);
    if (!folder) {
        return runtime::fail(std::string(hdmap_create_error_prefix) +
                             hdmap_part_path(hdmap_folder, name).string() + ": " +
                             folder_error_text(folder.error()));
    }
    return download_hdmap_file(events, client, base_url, rev, name, entry, *folder, hdmap_folder,
                               finished_bytes, total_bytes);
}

runtime::Status download_hdmap_file(runtime::EventSink& events, HttpClient& client, std::string_view base_url,
                                    std::string_view rev, std::string_view name, const ManifestEntry& entry,
                                    const FolderHandle& hdmap_folder,
                                    const std::filesystem::path& shown_folder, std::uint64_t finished_bytes,
                                    std::uint64_t total_bytes) {
    const std::filesystem::path part_path = hdmap_part_path(shown_folder, name);
    // The file's own folder, reached beneath the HD map folder; the ".part" file and the final one live
    // there.
    const std::string name_text(name);
    const auto slash = name_text.rfind('/');
    // "tiles/a.bin" gives subfolder "tiles" and leaf "a.bin"; a name without a slash gives an
    // empty subfolder and is itself the leaf.
    const std::string subfolder = slash == std::string::npos ? std::string() : name_text.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? name_text : name_text.substr(slash + 1);
    const std::string part_leaf = leaf + std::string(hdmap_part_suffix);

    // These stay empty until the head callback has accepted the response, so nothing on disk
    // changes for a refused one.
    std::optional<UniqueFd> file;
    std::optional<FolderHandle> parent;
    std::optional<ProgressThrottle> throttle;
    Md5 md5;
    // The first failure seen inside a callback; it outranks what the transfer reports afterwards.
    std::optional<std::string> failure;

    auto on_head = [&](const HttpHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = std::string(hdmap_status_error_prefix) + status_text(head.status);
            return false;
        }
        // A declared length above the listed one is refused before the disk is touched. A shorter
        // or absent length passes here, because the size check after the transfer catches a short
        // body.
        if (head.content_length && *head.content_length > entry.size) {
            failure = std::string(hdmap_too_long_prefix) + std::to_string(entry.size) + " bytes listed";
            return false;
        }
        auto opened = hdmap_folder.open_folder(subfolder);
        // Holds the error of whichever step fails, opening the folder or creating the file, so one
        // message below serves both.
        int code = opened ? 0 : opened.error();
        if (opened) {
            parent.emplace(std::move(*opened));
            // A leftover ".part" (file or link) is removed, never followed; the new one is created afresh.
            ::unlinkat(parent->fd(), part_leaf.c_str(), 0);
            // O_EXCL makes the call fail if the name exists again after the unlink, even as a
            // link. The process's umask narrows the 0666.
            int fd = ::openat(parent->fd(), part_leaf.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd >= 0) {
                file.emplace(fd);
            } else {
                // Saved at once, because later calls may overwrite errno.
                code = errno;
            }
        }
        if (!file) {
            failure =
                std::string(hdmap_create_error_prefix) + part_path.string() + ": " + folder_error_text(code);
            return false;
        }
        // Set on the same path as the file, so a chunk that follows an accepted head can use both
        // without checking.
        throttle.emplace(entry.size);
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        // An empty piece is no progress; counting it would report a zero-length file.
        if (chunk.empty()) return true;
        // Compares with the room left instead of adding to the received count, so no sum can
        // overflow. With 100 bytes listed and 90 received, a chunk of 10 passes and one of 11
        // fails. The check itself keeps the received count within entry.size, so the subtraction
        // cannot wrap.
        if (chunk.size() > entry.size - throttle->received()) {
            failure = std::string(hdmap_too_long_prefix) + std::to_string(entry.size) + " bytes listed";
            return false;
        }
        if (auto written = write_all(file->get(), chunk); !written) {
            failure = std::string(hdmap_write_error_prefix) + written.error();
            return false;
        }
        // Hashed only after the write succeeded, so the digest covers the same bytes, in the same
        // order, as the ".part" file.
        md5.update(chunk);
        if (auto report = throttle->add(chunk.size())) {
            // Progress runs over the whole download list: with 300 bytes of earlier files finished
            // and 50 of this one received, 350 is reported against the overall total.
            DownloadProgress progress{.received = finished_bytes + report->received,
                                      .total = total_bytes,
                                      .speed = report->speed,
                                      .phase = kPhaseHdmap};
            events.emit(kDownloadProgressEvent, to_json(progress));
        }
        return true;
    };

    HttpStreamResult result =
        client.stream_get(hdmap_file_url(base_url, rev, name, entry.hash), {}, on_head, on_chunk);
    if (failure) return runtime::fail(*failure);
    if (!result.head) return runtime::fail(std::string(hdmap_request_error_prefix) + result.error);
    // Once past this check, `file`, `parent` and `throttle` are all set, which the steps below
    // rely on.
    if (result.outcome != HttpOutcome::completed || !file) {
        std::string cause = result.error.empty() ? std::string("response body not read") : result.error;
        return runtime::fail(std::string(hdmap_stream_error_prefix) + cause);
    }

    // The descriptor is released even when close reports an error; retrying could close someone else's.
    if (::close(file->release()) != 0) {
        return runtime::fail(std::string(hdmap_flush_error_prefix) + std::generic_category().message(errno));
    }
    // Too many bytes were already refused chunk by chunk, so a mismatch here means a short body.
    // Testing the length first gives that case a clearer message than a differing digest would.
    const std::uint64_t received = throttle->received();
    if (received != entry.size) {
        return runtime::fail(std::string(hdmap_size_mismatch_prefix) + std::to_string(entry.size) +
                             " bytes, got " + std::to_string(received));
    }
    std::string digest = md5.finish();
    // This compares text, so the listed hash has to be spelled exactly as finish spells it, letter
    // case included.
    if (digest != entry.hash)
        return runtime::fail(std::string(hdmap_hash_mismatch_prefix) + entry.hash + ", got " + digest);

    // Both names are in one folder, so the rename replaces an earlier file in a single step and
    // readers find either the old file or the complete new one. After a failure the ".part" file
    // may remain; clearing it is left to the caller.
    if (::renameat(parent->fd(), part_leaf.c_str(), parent->fd(), leaf.c_str()) != 0) {
        return runtime::fail(std::string(hdmap_rename_error_prefix) + std::generic_category().message(errno));
    }
    return {};
}

}  // namespace downloader
