// Streaming one HD map file to disk with digest, size check, progress and the final rename.
#include "downloader/hdmap_file_download.h"

#include <optional>
#include <system_error>

#include "downloader/download_progress.h"
#include "downloader/md5.h"
#include "downloader/output_file.h"

namespace downloader {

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
                                    std::uint64_t total_bytes) {
    const std::filesystem::path final_path = hdmap_folder / std::filesystem::path(name);
    const std::filesystem::path part_path = hdmap_part_path(hdmap_folder, name);

    std::optional<OutputFile> file;
    std::optional<ProgressThrottle> throttle;
    Md5 md5;
    // The first failure seen inside a callback; it outranks what the transfer reports afterwards.
    std::optional<std::string> failure;

    auto on_head = [&](const HttpHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = std::string(hdmap_status_error_prefix) + status_text(head.status);
            return false;
        }
        auto created = OutputFile::create(part_path);
        if (!created) {
            failure = std::string(hdmap_create_error_prefix) + part_path.string() + ": " + created.error();
            return false;
        }
        file.emplace(std::move(*created));
        throttle.emplace(entry.size);
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        // An empty piece is no progress; counting it would report a zero-length file.
        if (chunk.empty()) return true;
        if (auto written = file->write(chunk); !written) {
            failure = std::string(hdmap_write_error_prefix) + written.error();
            return false;
        }
        md5.update(chunk);
        if (auto report = throttle->add(chunk.size())) {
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
    if (result.outcome != HttpOutcome::completed || !file) {
        std::string cause = result.error.empty() ? std::string("response body not read") : result.error;
        return runtime::fail(std::string(hdmap_stream_error_prefix) + cause);
    }

    if (auto closed = file->close(); !closed) {
        return runtime::fail(std::string(hdmap_flush_error_prefix) + closed.error());
    }
    const std::uint64_t received = throttle->received();
    if (received != entry.size) {
        return runtime::fail(std::string(hdmap_size_mismatch_prefix) + std::to_string(entry.size) +
                             " bytes, got " + std::to_string(received));
    }
    std::string digest = md5.finish();
    if (digest != entry.hash)
        return runtime::fail(std::string(hdmap_hash_mismatch_prefix) + entry.hash + ", got " + digest);

    std::error_code error;
    std::filesystem::rename(part_path, final_path, error);
    if (error) return runtime::fail(std::string(hdmap_rename_error_prefix) + error.message());
    return {};
}

}  // namespace downloader
