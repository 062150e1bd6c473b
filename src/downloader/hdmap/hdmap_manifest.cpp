// Strict reading and fetching of the HD map manifest.
#include "downloader/hdmap/hdmap_manifest.h"

#include <cctype>

#include "downloader/archive/safe_path.h"
#include "downloader/manifest/file_map_reader.h"
#include "downloader/manifest/signed_manifest.h"
#include "downloader/manifest/strict_json.h"
#include "downloader/signing/signature_fetch.h"

namespace downloader {
namespace {

// Backslash counts as well as slash, although it is an ordinary character in a POSIX file name, so
// "\maps" is refused just like "/maps".
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

bool is_hdmap_file_name(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    if (is_separator(name.front())) return false;
    // The cast is needed because std::isalpha is undefined for negative char values, which a
    // non-ASCII byte in a name can give. "C:tiles" is refused even with no slash after the colon.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
    // Only a whole part equal to ".." is refused: "a/../b" fails even though it would resolve
    // inside the folder, while "a..b" passes.
    for (const auto& part : name_parts(name)) {
        if (part == "..") return false;
    }
    return true;
}

runtime::Result<HdmapManifest> parse_hdmap_manifest(std::string_view json_text) {
    // `files` goes into the parse below as the reader for the kFilesKey member and is asked for
    // its map only after the object checks, so it must outlive the parse.
    FileMapReader files(is_hdmap_file_name, "file name leaves the HD map folder at ");
    auto document = JsonDocument::parse(json_text, kFilesKey, files);
    if (!document) return runtime::fail(document.error());
    auto root = StrictObject::open(*document, document->root(), "", "an HD map manifest object");
    if (!root) return runtime::fail(root.error());

    HdmapManifest manifest;
    auto rev = root->read_string("rev");
    if (!rev) return runtime::fail(rev.error());
    manifest.rev = std::move(*rev);

    // Read only to prove that the member is there and is an object; the entries themselves come
    // from files.take().
    auto files_object = root->read_object(kFilesKey, "a map of files");
    if (!files_object) return runtime::fail(files_object.error());
    auto file_map = files.take();
    if (!file_map) return runtime::fail(file_map.error());
    manifest.files = std::move(*file_map);
    return manifest;
}

runtime::Result<HdmapManifest> fetch_hdmap_manifest(HttpClient& client, std::string_view base_url) {
    std::string url = std::string(base_url) + "/latest.json";
    auto response = client.get_document(url, {{"Cache-Control", "no-store"}});
    const HttpStreamResult& result = response.result;

    // The checks run from no response, to a bad status, to a broken body, so a 404 whose body also
    // broke off is reported by its status.
    if (!result.head) return runtime::fail(std::string(hdmap_manifest_fetch_error_prefix) + result.error);
    long status = result.head->status;
    if (status < 200 || status > 299) {
        return runtime::fail(std::string(hdmap_manifest_status_error_prefix) + status_text(status));
    }
    if (result.outcome != HttpOutcome::completed) {
        std::string description = result.error.empty() ? std::string("response body not read") : result.error;
        return runtime::fail(std::string(hdmap_manifest_parse_error_prefix) + description);
    }
    // With content keys, nothing of a revision is applied unless "latest.json" itself verifies: it is the
    // list of the revision's files and their digests.
    const auto trust = content_trust();
    // Stays empty when no content keys are configured; the manifest is then returned with
    // sha256_required still false.
    std::optional<ContentClaim> claim;
    if (trust->enabled()) {
        auto signature = fetch_signature_file(client, url + std::string(kSignatureSuffix));
        if (!signature)
            return runtime::fail(std::string(hdmap_manifest_fetch_error_prefix) + signature.error());
        // A fetch that succeeds without yielding a signature leaves this empty, and
        // verify_content_signature is still called and decides the outcome.
        std::optional<std::string_view> signature_text;
        if (*signature) signature_text = **signature;
        auto verified =
            verify_content_signature(*trust, "the HD map manifest", response.body, signature_text);
        if (!verified)
            return runtime::fail(std::string(hdmap_manifest_verify_error_prefix) + verified.error());
        claim = std::move(*verified);
    }
    auto manifest = parse_hdmap_manifest(response.body);
    if (!manifest) return runtime::fail(std::string(hdmap_manifest_parse_error_prefix) + manifest.error());
    // This has to follow parsing, because the claim's subject is compared with the manifest's own
    // "rev": a claim for "r7" over a manifest stating "r6" is refused.
    if (claim) {
        if (auto accepted = accept_signed_hdmap_manifest(*manifest, *claim, unix_now()); !accepted)
            return runtime::fail(std::string(hdmap_manifest_verify_error_prefix) + accepted.error());
    }
    return manifest;
}

// Changes the manifest only after every check has passed, so a failure leaves it as it was. Errors
// carry no prefix; fetch_hdmap_manifest adds it.
runtime::Status accept_signed_hdmap_manifest(HdmapManifest& manifest, const ContentClaim& claim,
                                             std::int64_t now) {
    if (claim.kind != kHdmapClaimKind)
        return runtime::fail("the signature is for " + claim.kind + ", not for an HD map manifest");
    if (claim.subject != manifest.rev) {
        return runtime::fail("the signature is for revision " + claim.subject +
                             ", but the manifest states revision " + manifest.rev);
    }
    if (auto fresh = check_not_expired(claim, now); !fresh) return fresh;
    // A null pointer means that no file lacks a SHA-256. One file without it refuses the whole
    // manifest here, before any download, since a computed digest could never equal an empty one.
    if (const auto* first = first_path_without_sha256(manifest.files); first != nullptr)
        return runtime::fail("the HD map manifest states no SHA-256 for " + *first);
    manifest.sha256_required = true;
    return {};
}

}  // namespace downloader
