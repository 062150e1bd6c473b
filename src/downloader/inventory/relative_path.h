// The key under which a file below a folder is listed: relative, valid UTF-8, "/" between folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace downloader {

// Bytes as UTF-8 text: each maximal invalid sequence becomes one U+FFFD (as the WHATWG decoder does), and
// every "\" becomes "/".
std::string path_key(std::string_view path_bytes);
// The same for bytes that are given up: bytes that already are their own key (plain ASCII without "\") are
// kept in their own storage rather than copied.
std::string path_key_of(std::string&& path_bytes);
// Whether `path_bytes` are their own key (plain ASCII without "\"), so that their key needs no copy to read.
bool is_own_key(std::string_view path_bytes);

// `path` with `root` taken off the front (compared folder by folder), as `path_key` text; the whole of
// `path` when it does not lie below `root`.
std::string relative_path_key(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace downloader
