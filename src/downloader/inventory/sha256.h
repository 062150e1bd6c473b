// Incremental SHA-256 (FIPS 180-4), taken beside the MD5 where a signed manifest states it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace downloader {

class Sha256 {
  public:
    // Throws std::bad_alloc when the digest cannot be set up.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view text);
    // The digest of everything fed so far as 64 lower-case hex digits; the object starts afresh afterwards.
    std::string finish();
    // Drops everything fed so far.
    void reset();

  private:
    evp_md_ctx_st* context_;
};

}  // namespace downloader
