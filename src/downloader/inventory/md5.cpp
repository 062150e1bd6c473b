// MD5 through OpenSSL's EVP interface.
#include "downloader/inventory/md5.h"

#include <openssl/evp.h>

#include <array>
#include <new>

#include "downloader/inventory/hex_text.h"

namespace downloader {

// Wraps one OpenSSL digest context that is initialised on construction, fed by update and
// re-initialised by finish, so one object can digest several streams in turn. A failed set-up
// frees the context before throwing, because the destructor does not run for an object whose
// constructor threw.
Md5::Md5() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Md5::~Md5() {
    EVP_MD_CTX_free(context_);
}

void Md5::update(std::span<const std::byte> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

void Md5::update(std::string_view text) {
    update(std::as_bytes(std::span(text)));
}

std::string Md5::finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    EVP_DigestInit_ex(context_, EVP_md5(), nullptr);
    return hex_text(std::span(digest.data(), length));
}

}  // namespace downloader
