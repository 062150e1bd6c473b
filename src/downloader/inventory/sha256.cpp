// SHA-256 through OpenSSL's EVP interface, which uses the processor's SHA instructions where there are some.
#include "downloader/inventory/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <new>

#include "downloader/inventory/hex_text.h"

namespace downloader {

// Owns one OpenSSL digest context that is ready for update as soon as it is constructed. Input may
// arrive in pieces of any size; finish reads out the digest and initialises the context again, so
// one object can hash several inputs in turn.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

void Sha256::update(std::span<const std::byte> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
    update(std::as_bytes(std::span(text)));
}

void Sha256::reset() {
    EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
}

std::string Sha256::finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    reset();
    return hex_text(std::span(digest.data(), length));
}

}  // namespace downloader
