// Keeps the HD map folder inside the client in step with the HD map manifest ("latest.json"), file by file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/net/http_client.h"
#include "runtime/event_sink.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view hdmap_failed_line_prefix =
    "hdmap: update failed (will retry next launch): ";
inline constexpr std::string_view hdmap_downloaded_line_prefix = "hdmap: downloaded ";
inline constexpr std::string_view hdmap_downloaded_line_suffix = " atlas file(s)";

inline constexpr std::string_view hdmap_outside_error_prefix =
    "HD map folder leads outside the install folder: ";

// Attempts per file before the synchronisation gives up.
inline constexpr int hdmap_attempts_per_file = 3;

// Best effort, never fails its caller: skipped without a base address or while the game client runs;
// failures become one line on standard error and the next run tries again.
void sync_hdmap(runtime::EventSink& events, const std::filesystem::path& install_dir, HttpClient& client,
                const std::optional<std::string>& base_url, bool client_running);

// Fetches "latest.json"; when the marker names its revision and every file has its listed length, answers 0
// having touched nothing. Otherwise synchronises fully: deletes the marker, creates the folder, downloads the
// files whose MD5 differs (byte order of names, 3 attempts each, progress phase "hdmap"), removes leftover
// ".part" files of the folder itself, writes the marker and answers the number of files downloaded.
// Fails with the manifest fetch texts, "failed to create <folder>: …", "<name>: <last attempt's text>" after
// three failed attempts (later files untried, no marker) or "failed to write marker: …".
runtime::Result<std::uint32_t> update_hdmap(runtime::EventSink& events, std::string_view base_url,
                                            const std::filesystem::path& hdmap_folder, HttpClient& client);

// The same for the HD map folder of `install_dir`, with every file below it reached beneath the install
// folder: a map folder whose real location is outside it (a link leading out) fails with "HD map folder leads
// outside the install folder: <folder>" and nothing there is read, written or deleted.
runtime::Result<std::uint32_t> update_hdmap_in(runtime::EventSink& events, std::string_view base_url,
                                               const std::filesystem::path& install_dir, HttpClient& client);

}  // namespace downloader
