// How a ZIP entry's stored name bytes become its UTF-8 name. Names flagged as UTF-8, and link targets, must
// be valid UTF-8 as text/utf8.h reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace downloader {

// `raw` read as code page 437 (the ZIP default when the UTF-8 flag is not set), written as UTF-8.
std::string cp437_to_utf8(std::string_view raw);

// The name an Info-ZIP Unicode Path extra field (0x7075) gives, when its version is 1, its checksum matches
// `raw_name` (the stored name it stands for) and its text is valid UTF-8; empty otherwise.
std::optional<std::string> unicode_path_name(std::string_view field, std::string_view raw_name);

}  // namespace downloader
