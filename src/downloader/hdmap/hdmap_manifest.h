// The HD map manifest "latest.json": the published revision and every file of the HD map folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "downloader/manifest/manifest.h"
#include "downloader/net/http_client.h"
#include "downloader/signing/content_signature.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view hdmap_manifest_fetch_error_prefix = "manifest fetch failed: ";
inline constexpr std::string_view hdmap_manifest_status_error_prefix = "manifest fetch failed with status: ";
inline constexpr std::string_view hdmap_manifest_parse_error_prefix = "failed to parse manifest: ";
inline constexpr std::string_view hdmap_manifest_verify_error_prefix = "failed to verify manifest: ";

struct HdmapManifest {
    // Revision label; also a path segment of every file's address.
    std::string rev;
    // File name relative to the HD map folder ("/" between folders) to its size and MD5.
    FileMap files;
    // Set once "latest.json" verified against a configured content key: each file is checked against its
    // SHA-256 before it is renamed into place.
    bool sha256_required = false;
    bool operator==(const HdmapManifest&) const = default;
};

// True when a manifest file name stays inside the HD map folder: not empty, no NUL, not absolute ("/" or "\"
// first, or a drive prefix "C:") and no ".." part (parts split at "/" and "\").
bool is_hdmap_file_name(std::string_view name);

// Reads "latest.json" strictly: "rev" (text) and "files" (map of {"size","hash"} records) required and not
// doubled, other keys ignored, a name doubled in "files" keeps its last value. A file name that leaves the
// HD map folder makes the whole manifest invalid. Fails with the reader's description (no prefix).
runtime::Result<HdmapManifest> parse_hdmap_manifest(std::string_view json_text);

// GETs `base_url` + "/latest.json" with "Cache-Control: no-store". Fails with "manifest fetch failed: …" when
// no response came, "manifest fetch failed with status: 404 Not Found" outside 200-299, and
// "failed to parse manifest: …" when the body broke off or is not a valid manifest.
// With content keys configured, "latest.json.minisig" (no-store, at most 4 KiB) must verify over the exact
// bytes before they are parsed, and then the manifest must pass accept_signed_hdmap_manifest: otherwise
// "failed to verify manifest: " and the reason.
runtime::Result<HdmapManifest> fetch_hdmap_manifest(HttpClient& client, std::string_view base_url);

// The signed comment names this revision ("quorvin-hdmap <rev>"), has not expired at `now`, and every file
// states a SHA-256; then marks the manifest as requiring it.
runtime::Status accept_signed_hdmap_manifest(HdmapManifest& manifest, const ContentClaim& claim,
                                             std::int64_t now);

}  // namespace downloader
