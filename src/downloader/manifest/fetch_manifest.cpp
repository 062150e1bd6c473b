// The manifest request and its three ways to fail; with content keys, its signature and what it must say.
#include "downloader/manifest/fetch_manifest.h"

#include <optional>
#include <string>
#include <unordered_map>

#include "downloader/inventory/sha256.h"
#include "downloader/manifest/signed_manifest.h"
#include "downloader/signing/content_signature.h"
#include "downloader/signing/signature_fetch.h"

namespace downloader {
namespace {

// The order of the checks decides which prefix a failure carries: no response head at all is a
// fetch failure, then the status is judged, and only then whether the body arrived whole. A 404
// whose body also broke off is therefore reported by its status.
runtime::Result<std::string> fetch_document(HttpClient& client, std::string_view cdn_base) {
    std::string url = std::string(cdn_base) + "/manifest.json";
    auto response = client.get_document(url, {{"Cache-Control", "no-store"}});
    const HttpStreamResult& result = response.result;

    if (!result.head) return runtime::fail(std::string(manifest_fetch_error_prefix) + result.error);
    long status = result.head->status;
    if (status < 200 || status > 299) {
        return runtime::fail(std::string(manifest_status_error_prefix) + status_text(status));
    }
    // The head was good but the body is incomplete, so this counts as a parse failure. The fixed
    // text stands in when the client left no error of its own.
    if (result.outcome != HttpOutcome::completed) {
        std::string description = result.error.empty() ? std::string("response body not read") : result.error;
        return runtime::fail(std::string(manifest_parse_error_prefix) + description);
    }
    // `response.body` is a member, not a local variable, so without the explicit move the whole
    // document would be copied.
    return std::move(response.body);
}

// Returns the bare `std::unexpected`, which converts to the `Result` of whichever function returns
// it.
std::unexpected<std::string> verify_failure(std::string_view reason) {
    return runtime::fail(std::string(kManifestVerifyErrorPrefix) + std::string(reason));
}

void drop_hdmap_entries(Manifest& manifest) {
    erase_if(manifest.files, [](const auto& item) { return is_hdmap_path(item.first); });
}

}  // namespace

std::string document_sha256(std::string_view document) {
    Sha256 digest;
    digest.update(document);
    return digest.finish();
}

runtime::Result<Manifest> fetch_manifest(HttpClient& client, std::string_view cdn_base) {
    auto document = fetch_document(client, cdn_base);
    if (!document) return runtime::fail(document.error());
    auto manifest = parse_manifest(*document);
    if (!manifest) return runtime::fail(std::string(manifest_parse_error_prefix) + manifest.error());
    drop_hdmap_entries(*manifest);
    return manifest;
}

// Works from the outside in: the signature is verified over the raw bytes before the parser sees
// them, then the claim is held against the parsed records, then the version against the floor. The
// first check to fail ends the call.
runtime::Result<Manifest> fetch_manifest(HttpClient& client, std::string_view cdn_base,
                                         const ContentTrust& trust, std::string_view platform,
                                         std::int64_t now, std::uint32_t minimum_version,
                                         std::optional<VerifiedManifest> verified, bool* took_verified) {
    if (!trust.enabled()) return fetch_manifest(client, cdn_base);
    auto document = fetch_document(client, cdn_base);
    if (!document) return runtime::fail(document.error());
    auto signature = fetch_signature_file(
        client, std::string(cdn_base) + "/manifest.json" + std::string(kSignatureSuffix));
    if (!signature) return runtime::fail(std::string(manifest_fetch_error_prefix) + signature.error());

    // Stays empty when the fetch succeeded without yielding a signature, which leaves the verdict
    // on an unsigned document to `verify_content_signature`.
    std::optional<std::string_view> signature_text;
    if (*signature) signature_text = **signature;
    auto claim = verify_content_signature(trust, "the manifest", *document, signature_text);
    if (!claim) return verify_failure(claim.error());
    // The same bytes as a manifest already read give the same records.
    runtime::Result<Manifest> manifest;
    // The document is hashed only when there are earlier records to compare with. By this point
    // its signature has already been verified, so a match saves the parsing and nothing else.
    const bool same_bytes = verified && verified->document_sha256 == document_sha256(*document);
    if (took_verified) *took_verified = same_bytes;
    if (same_bytes) {
        manifest = std::move(verified->manifest);
    } else {
        verified.reset();  // its records go before the new ones are built
        manifest = parse_manifest(*document);
        if (!manifest) return runtime::fail(std::string(manifest_parse_error_prefix) + manifest.error());
    }
    // Document and signature are moved in here, so neither may be read afterwards. This runs
    // before the HD map entries are dropped and therefore sees the full file list.
    if (auto accepted = accept_signed_manifest(*manifest, *claim, std::move(*document),
                                               std::move(**signature), platform, now);
        !accepted) {
        return verify_failure(accepted.error());
    }
    // An equal version passes: with a minimum of 7, version 7 is accepted and 6 is refused.
    if (manifest->version < minimum_version) {
        return verify_failure("the manifest's version " + std::to_string(manifest->version) +
                              " is older than version " + std::to_string(minimum_version) +
                              ", which this install already verified");
    }
    drop_hdmap_entries(*manifest);
    return manifest;
}

}  // namespace downloader
