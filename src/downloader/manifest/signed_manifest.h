// What a signed client manifest must satisfy beyond its signature: the signed comment names this very
// manifest (version, platform), it is no older than what this install last verified, it has not expired, and
// it states a SHA-256 for every file and for the archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/manifest/manifest.h"
#include "downloader/signing/content_signature.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view kManifestVerifyErrorPrefix = "Failed to verify manifest: ";

// True for 64 lower-case hexadecimal digits.
bool is_sha256_text(std::string_view text);

// The first path in byte order whose entry states no well-formed SHA-256, so that a reason names the same
// file on every run; null when every entry has one. For the client's and the HD map's file maps.
template <typename Files>
const typename Files::key_type* first_path_without_sha256(const Files& files) {
    const typename Files::key_type* first = nullptr;
    for (const auto& [path, entry] : files) {
        if (entry.sha256.is_hex()) continue;  // held as bytes exactly when it is 64 lower-case hex digits
        if (first == nullptr || path < *first) first = &path;
    }
    return first;
}

// The comment is a client claim for `manifest.version` and `platform`. Reasons: "the signature is for version
// 4, but the manifest states version 5", "the manifest is signed for windows, but this launcher runs on
// linux".
runtime::Status check_manifest_claim(const ContentClaim& claim, const Manifest& manifest,
                                     std::string_view platform);

// Every file and the archive state a well-formed SHA-256: "the manifest states no SHA-256 for <path>".
runtime::Status check_manifest_sha256(const Manifest& manifest);

// Accepts a manifest read from `document`, whose `signature` verified with `claim`: checks the claim and
// the digests, then marks the manifest as requiring SHA-256 and keeps its exact bytes and signature. `now`
// is checked against an expiry unless it is nothing (a stored copy stays good after its signature lapses).
// Records already accepted (`sha256_required` set) keep the digests checked then. Fails with a reason (no
// prefix).
runtime::Status accept_signed_manifest(Manifest& manifest, const ContentClaim& claim, std::string document,
                                       std::string signature, std::string_view platform,
                                       std::optional<std::int64_t> now);

}  // namespace downloader
