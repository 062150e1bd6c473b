// Asset lookup, content types and per-request decompression.
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell {
namespace {

// Maps a request path to an entry of the embedded table, names its content type and unpacks its
// bytes. resolve_asset tries its candidate paths in turn through this linear scan and returns a
// pointer into the caller's table, so the table must outlive the result. decompress_asset unpacks
// anew on each call and keeps no copy.
const EmbeddedAsset* find_exact(std::span<const EmbeddedAsset> table, std::string_view path) {
    auto found = std::find_if(table.begin(), table.end(),
                              [&](const EmbeddedAsset& asset) { return asset.path == path; });
    return found == table.end() ? nullptr : &*found;
}

}  // namespace

const EmbeddedAsset* resolve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
    // Without either character find_first_of gives npos and substr keeps the whole path:
    // "/a.js?v=2" becomes "/a.js".
    auto path = request_path.substr(0, request_path.find_first_of("?#"));
    std::string text(path);
    if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
    if (const auto* asset = find_exact(table, text)) return asset;
    if (const auto* asset = find_exact(table, text + ".html")) return asset;
    // "/docs/" must find "/docs/index.html", not "/docs//index.html".
    std::string index = text.back() == '/' ? text + "index.html" : text + "/index.html";
    if (const auto* asset = find_exact(table, index)) return asset;
    // An unknown path such as "/settings" ends here, so the caller must take the content type from
    // the returned asset's path, not from the request.
    return find_exact(table, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
    }};
    auto slash = path.rfind('/');
    // Looking for the dot in the last segment alone keeps "/v1.2/readme" from having the extension
    // ".2/readme".
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string extension(name.substr(dot));
        // The table holds lower-case suffixes, so "LOGO.PNG" has to be folded to ".png" before the
        // comparison.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& [suffix, type] : kTypes) {
            if (suffix == extension) return type;
        }
    }
    return "application/octet-stream";
}

runtime::Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string bytes(asset.size, '\0');
    // On entry the buffer's capacity, on return the bytes written. Longer data fails in the
    // decoder for lack of room; shorter data fails the size comparison.
    std::size_t decoded_size = bytes.size();
    auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded_size,
                                          reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) {
        return runtime::fail("Corrupt embedded asset " + std::string(asset.path));
    }
    return bytes;
}

}  // namespace shell
