// Trusted comments and the signature file beside a published document.
#include "publisher/content_signature.h"

#include <system_error>

#include "shell/atomic_file.h"

namespace publisher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRemoveFailed = "Failed to remove ";

fs::path signature_path(const fs::path& document) {
    fs::path path = document;
    path += kSignatureSuffix;
    return path;
}

std::string expiry(std::optional<std::int64_t> expires_at) {
    return expires_at ? " expires=" + std::to_string(*expires_at) : std::string();
}

}  // namespace

std::string client_trusted_comment(std::uint32_t version, std::string_view platform,
                                   std::optional<std::int64_t> expires_at) {
    return "quorvin-client " + std::to_string(version) + " " + std::string(platform) + expiry(expires_at);
}

std::string hdmap_trusted_comment(std::string_view rev, std::optional<std::int64_t> expires_at) {
    return "quorvin-hdmap " + std::string(rev) + expiry(expires_at);
}

runtime::Result<SignedDocument> write_document_signature(const fs::path& document, std::string_view bytes,
                                                         const MinisignSecretKey& key,
                                                         std::string trusted_comment) {
    SignedDocument signed_document{signature_path(document), std::move(trusted_comment)};
    const std::string signature = sign_minisign_data(key, bytes, signed_document.trusted_comment);
    if (auto written = shell::write_file_atomically(signed_document.signature, signature); !written) {
        // The earlier signature does not cover the document just written; better none than that one.
        std::error_code ignored;
        fs::remove(signed_document.signature, ignored);
        return runtime::fail(written.error());
    }
    return signed_document;
}

runtime::Status remove_document_signature(const fs::path& document) {
    const fs::path path = signature_path(document);
    std::error_code error;
    fs::remove(path, error);
    if (error) return runtime::fail(std::string(kRemoveFailed) + path.string() + ": " + error.message());
    return {};
}

}  // namespace publisher
