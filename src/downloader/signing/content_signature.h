// Signatures of published content: a prehashed minisign signature of a document's exact bytes, made with one
// of the configured content keys, whose trusted comment says what was signed:
//   "quorvin-client <version> <platform>[ expires=<unix time>]"   beside the client's "manifest.json"
//   "quorvin-hdmap <rev>[ expires=<unix time>]"                     beside the HD map's "latest.json"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/signing/content_trust.h"
#include "runtime/result.h"

namespace downloader {

// A signature file is a few hundred bytes; a longer answer is refused as it arrives.
inline constexpr std::size_t kMaxSignatureFileBytes = 4096;
inline constexpr std::string_view kSignatureSuffix = ".minisig";
inline constexpr std::string_view kClientClaimKind = "quorvin-client";
inline constexpr std::string_view kHdmapClaimKind = "quorvin-hdmap";

// What a trusted comment claims.
struct ContentClaim {
    std::string kind;
    // The client version or the HD map revision.
    std::string subject;
    // Only for the client: "macos", "linux" or "windows".
    std::string platform;
    std::optional<std::int64_t> expires;
};

// Reads a trusted comment of the shapes above; anything else fails with a reason.
runtime::Result<ContentClaim> parse_content_claim(std::string_view comment);

// Checks `signature_file` over `document` with the configured keys and answers what its trusted comment
// claims. `what` names the document in reasons ("the manifest"). Reasons: "<what> is not signed" (no or an
// unreadable signature file), "<what> is signed by an unknown key", "the signature does not match <what>",
// and the trust's own reason when the configured keys are unusable.
runtime::Result<ContentClaim> verify_content_signature(const ContentTrust& trust, std::string_view what,
                                                       std::string_view document,
                                                       std::optional<std::string_view> signature_file);

// "the signature expired on 2026-12-01 10:00 UTC" when `claim` has an expiry at or before `now` (seconds
// since the epoch).
runtime::Status check_not_expired(const ContentClaim& claim, std::int64_t now);

// Seconds since the epoch, from the system clock.
std::int64_t unix_now();

}  // namespace downloader
