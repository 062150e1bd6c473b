// Fetching the client manifest from the CDN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/manifest/manifest.h"
#include "downloader/net/http_client.h"
#include "downloader/signing/content_trust.h"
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

// The same, and where `trust` is enabled the manifest must be signed: `cdn_base` + "/manifest.json.minisig"
// (no-store, at most 4 KiB) is fetched and verified over the manifest's exact bytes before they are parsed.
// Then the signed comment must name this manifest's version and `platform`, must not have expired at `now`,
// the version must not be lower than `minimum_version`, and every file and the archive must state a SHA-256.
// Each of these fails with "Failed to verify manifest: " and the reason; the answer requires SHA-256 and
// keeps its signed bytes. A signature request that gets no response fails like the manifest request.
//
// `verified`: a signed manifest this process already read from bytes whose SHA-256 is `document_sha256` (the
// stored copy of the last verified run, say). When the fetched bytes are the same, its records are taken
// instead of parsing them again; every check above is still made, with the fetched signature.
// `took_verified`, when given, tells whether they were.
struct VerifiedManifest {
    Manifest manifest;
    std::string document_sha256;
};
runtime::Result<Manifest> fetch_manifest(HttpClient& client, std::string_view cdn_base,
                                         const ContentTrust& trust, std::string_view platform,
                                         std::int64_t now, std::uint32_t minimum_version,
                                         std::optional<VerifiedManifest> verified = std::nullopt,
                                         bool* took_verified = nullptr);

// The SHA-256 a VerifiedManifest states of its document.
std::string document_sha256(std::string_view document);

}  // namespace downloader
