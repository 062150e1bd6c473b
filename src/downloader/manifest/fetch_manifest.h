// Fetching the client manifest from the CDN.
#pragma once

#include <string_view>

#include "downloader/manifest/manifest.h"
#include "downloader/net/http_client.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view manifest_fetch_error_prefix = "Failed to fetch manifest: ";
inline constexpr std::string_view manifest_status_error_prefix = "Manifest fetch failed with status: ";
inline constexpr std::string_view manifest_parse_error_prefix = "Failed to parse manifest: ";

// GETs `cdn_base` + "/manifest.json" (the base used as given) with "Cache-Control: no-store", reads it
// strictly and drops the HD map entries. Fails with "Failed to fetch manifest: …" when no response came,
// "Manifest fetch failed with status: 404 Not Found" for a status outside 200-299, and
// "Failed to parse manifest: …" when the body broke off or is not a valid manifest.
runtime::Result<Manifest> fetch_manifest(HttpClient& client, std::string_view cdn_base);

}  // namespace downloader
