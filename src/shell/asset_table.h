// The page's files embedded in the executable, Brotli-compressed, and the rule that maps a request path to
// one.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace shell {

struct EmbeddedAsset {
    // "/index.html", "/assets/index-<hash>.js", ...
    std::string_view path;
    std::span<const unsigned char> brotli;
    std::size_t size;
};

// The table generated from the page build at compile time.
std::span<const EmbeddedAsset> embedded_assets();

// The asset served for a request path: the path itself, then path + ".html", then path + "/index.html",
// else "/index.html". A query or fragment is ignored. Nothing only when the table has no "/index.html".
const EmbeddedAsset* resolve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

// MIME type by file extension; "application/octet-stream" for unknown ones.
std::string_view content_type_for(std::string_view path);

// The original bytes of an asset; fails when the stored data is not valid Brotli of the recorded size.
runtime::Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace shell
