// One download attempt of one HD map file: streamed to "<name>.part", checked, then renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloader/files/folder_handle.h"
#include "downloader/manifest/manifest.h"
#include "downloader/net/http_client.h"
#include "runtime/event_sink.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view hdmap_part_suffix = ".part";

inline constexpr std::string_view hdmap_request_error_prefix = "HTTP request failed: ";
inline constexpr std::string_view hdmap_status_error_prefix = "HTTP ";
inline constexpr std::string_view hdmap_create_error_prefix = "failed to create ";
inline constexpr std::string_view hdmap_stream_error_prefix = "stream error: ";
inline constexpr std::string_view hdmap_write_error_prefix = "write error: ";
inline constexpr std::string_view hdmap_flush_error_prefix = "flush error: ";
inline constexpr std::string_view hdmap_size_mismatch_prefix = "size mismatch: expected ";
inline constexpr std::string_view hdmap_hash_mismatch_prefix = "hash mismatch: expected ";
inline constexpr std::string_view hdmap_sha256_mismatch_prefix = "SHA-256 mismatch: expected ";
inline constexpr std::string_view hdmap_rename_error_prefix = "rename failed: ";
inline constexpr std::string_view hdmap_too_long_prefix = "file longer than the ";

// "<base>/<rev>/<name>?hash=<hash>", nothing escaped.
std::string hdmap_file_url(std::string_view base_url, std::string_view rev, std::string_view name,
                           std::string_view hash);

// The path the file is streamed to before it is checked: the final path with ".part" appended.
std::filesystem::path hdmap_part_path(const std::filesystem::path& hdmap_folder, std::string_view name);

// One attempt: GETs the file's address, writes the body to the ".part" file while hashing it, sends
// "download-progress" (phase "hdmap", `received` offset by `finished_bytes`, `total` = `total_bytes`) by the
// throttling rule, checks size and MD5, and renames the ".part" file over the final one. Creates no folder.
// Fails with "HTTP request failed: …", "HTTP 404 Not Found", "failed to create <part path>: …",
// "stream error: …", "write error: …", "flush error: …", "size mismatch: expected N bytes, got M",
// "hash mismatch: expected H, got D", (with `sha256_required`, the SHA-256 taken in the same pass) "SHA-256
// mismatch: expected H, got D", or "rename failed: …"; a failed attempt may leave its ".part" file.
runtime::Status download_hdmap_file(runtime::EventSink& events, HttpClient& client, std::string_view base_url,
                                    std::string_view rev, std::string_view name, const ManifestEntry& entry,
                                    const std::filesystem::path& hdmap_folder, std::uint64_t finished_bytes,
                                    std::uint64_t total_bytes, bool sha256_required = false);

// The same below an open HD map folder: every file reached beneath it, the ".part" file created afresh (a
// link of that name is replaced, never followed). `shown_folder` names the folder in texts.
runtime::Status download_hdmap_file(runtime::EventSink& events, HttpClient& client, std::string_view base_url,
                                    std::string_view rev, std::string_view name, const ManifestEntry& entry,
                                    const FolderHandle& hdmap_folder,
                                    const std::filesystem::path& shown_folder, std::uint64_t finished_bytes,
                                    std::uint64_t total_bytes, bool sha256_required = false);

}  // namespace downloader
