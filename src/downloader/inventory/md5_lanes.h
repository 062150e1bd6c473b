// MD5 (RFC 1321) of two streams at once. Every step of MD5 waits on the one before it, so one stream leaves
// most of a processor core idle; two independent streams interleaved step by step take little longer than
// one. The same thread digests an archive as it arrives and the files unpacked from it this way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace downloader {

class Md5Lane {
  public:
    Md5Lane() { reset(); }

    void update(std::string_view bytes);
    // The digest of everything fed so far as 32 lower-case hex digits; the lane starts afresh afterwards.
    std::string finish();
    // Drops everything fed so far.
    void reset();

    // Feeds the front of `a_bytes` to `a` and of `b_bytes` to `b`, two blocks at a time, until one of them
    // has no whole block left; that one's rest is then taken too, so at least one of the two ends up empty.
    // What is taken is removed from the front of each view.
    friend void update_together(Md5Lane& a, std::string_view& a_bytes, Md5Lane& b, std::string_view& b_bytes);

  private:
    static constexpr std::size_t block_size = 64;

    // The next whole block of this lane (completing the pending bytes first), taken from `bytes`; null when
    // there is none, in which case all of `bytes` was kept as pending.
    const unsigned char* next_block(std::string_view& bytes);

    std::array<std::uint32_t, 4> state_;
    std::array<unsigned char, block_size> pending_;
    std::size_t pending_size_;
    std::uint64_t length_;  // bytes fed in all
};

}  // namespace downloader
