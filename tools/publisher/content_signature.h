// Signing a published document (the client manifest, the HD map's latest.json): a prehashed minisign
// signature of the document's exact bytes, written beside it as <document>.minisig.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "publisher/minisign_signer.h"
#include "runtime/result.h"

namespace publisher {

// What the operator asks for: the unencrypted minisign secret-key file (`minisign -G -W`) and, optionally,
// the moment (Unix time, seconds) after which launchers refuse the signature.
struct SigningOptions {
    std::filesystem::path secret_key;
    std::optional<std::int64_t> expires_at;
};

// A signature that was written.
struct SignedDocument {
    std::filesystem::path signature;
    std::string trusted_comment;
};

inline constexpr std::string_view kSignatureSuffix = ".minisig";

// "quorvin-client <version> <platform>", then " expires=<time>" when `expires_at` is set.
std::string client_trusted_comment(std::uint32_t version, std::string_view platform,
                                   std::optional<std::int64_t> expires_at);
// "quorvin-hdmap <rev>", then " expires=<time>" when `expires_at` is set.
std::string hdmap_trusted_comment(std::string_view rev, std::optional<std::int64_t> expires_at);

// Signs `bytes`, which the caller has just written to `document`, and replaces <document>.minisig with the
// signature in one rename. Fails with the text of the step that failed, which names the file; an earlier
// signature is then removed, since it does not cover the document just written.
runtime::Result<SignedDocument> write_document_signature(const std::filesystem::path& document,
                                                         std::string_view bytes, const MinisignSecretKey& key,
                                                         std::string trusted_comment);

// Removes <document>.minisig left by an earlier signed publication: it does not cover the document written
// now. Nothing there is no failure; otherwise fails with "Failed to remove " + path + ": " + reason.
runtime::Status remove_document_signature(const std::filesystem::path& document);

}  // namespace publisher
