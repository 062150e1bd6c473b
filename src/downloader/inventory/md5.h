// Incremental MD5 (RFC 1321) for data that arrives in pieces, such as a download streaming to disk.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace downloader {

class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view text);
    // The digest of everything fed so far as 32 lower-case hex digits; the object starts afresh afterwards.
    std::string finish();

  private:
    evp_md_ctx_st* context_;
};

}  // namespace downloader
