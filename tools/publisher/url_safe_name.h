// Names that go into CDN addresses unescaped: archive names, HD map revisions and file names.
#pragma once

#include <string_view>

namespace publisher {

// True when every character is one that no URL parser, server or CDN reads specially: letters, digits, -._~
bool is_url_safe_segment(std::string_view segment);

// A plain file name usable as one URL path segment: URL-safe, not empty, not "." or "..".
bool is_plain_url_name(std::string_view name);

}  // namespace publisher
