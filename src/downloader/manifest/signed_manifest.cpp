// The checks a signed client manifest passes before anything it lists is trusted.
#include "downloader/manifest/signed_manifest.h"

#include <algorithm>

namespace downloader {

// Acceptance runs from the cheap comparisons to the full walk over the files: the claim first,
// then expiry when a time is given, then the digests. The first check that fails returns its
// reason, and the manifest is changed only after all have passed, so a refused one keeps its flag
// and source as they were.
bool is_sha256_text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               // Upper-case digits fail, so a digest has one accepted spelling.
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

runtime::Status check_manifest_claim(const ContentClaim& claim, const Manifest& manifest,
                                     std::string_view platform) {
    if (claim.kind != kClientClaimKind)
        return runtime::fail("the signature is for " + claim.kind + ", not for a client manifest");
    // The subject is compared as text with the decimal version: for version 5, "5" matches but
    // "05" does not.
    if (claim.subject != std::to_string(manifest.version)) {
        return runtime::fail("the signature is for version " + claim.subject +
                             ", but the manifest states version " + std::to_string(manifest.version));
    }
    if (claim.platform != platform) {
        return runtime::fail("the manifest is signed for " + claim.platform + ", but this launcher runs on " +
                             std::string(platform));
    }
    return {};
}

runtime::Status check_manifest_sha256(const Manifest& manifest) {
    // Checked before the files, so the reason names the archive when both lack a digest.
    if (!is_sha256_text(manifest.archive.sha256))
        return runtime::fail("the manifest states no SHA-256 for the archive " + manifest.archive.name);
    if (const auto* first = first_path_without_sha256(manifest.files); first != nullptr)
        return runtime::fail("the manifest states no SHA-256 for " + *first);
    return {};
}

runtime::Status accept_signed_manifest(Manifest& manifest, const ContentClaim& claim, std::string document,
                                       std::string signature, std::string_view platform,
                                       std::optional<std::int64_t> now) {
    if (auto matches = check_manifest_claim(claim, manifest, platform); !matches) return matches;
    if (now) {
        if (auto fresh = check_not_expired(claim, *now); !fresh) return fresh;
    }
    // Records accepted before (the stored copy a launch already verified) had their digests checked then.
    if (!manifest.sha256_required) {
        if (auto digests = check_manifest_sha256(manifest); !digests) return digests;
    }
    // Set only once the digests have passed, because a later call that finds it set skips them.
    manifest.sha256_required = true;
    manifest.signed_source =
        std::make_shared<const SignedSource>(SignedSource{std::move(document), std::move(signature)});
    return {};
}

}  // namespace downloader
