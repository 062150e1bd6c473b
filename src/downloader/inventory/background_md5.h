// MD5 of a stream computed on a thread of its own, so that receiving and writing the stream goes on while the
// digest catches up (MD5 runs at about the speed of a fast download and would otherwise halve it). Asked to,
// the same thread takes the stream's SHA-256 as well.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "downloader/inventory/file_digests.h"
#include "downloader/inventory/md5.h"
#include "downloader/inventory/sha256.h"

namespace downloader {

class BackgroundMd5 {
  public:
    // Throws std::bad_alloc or std::system_error when the digest or its thread cannot be set up.
    explicit BackgroundMd5(bool with_sha256 = false);
    ~BackgroundMd5();
    BackgroundMd5(const BackgroundMd5&) = delete;
    BackgroundMd5& operator=(const BackgroundMd5&) = delete;

    // Takes a copy of `bytes`; waits only when the hashing thread is a whole block behind.
    void update(std::string_view bytes);
    // The digest of everything fed so far as 32 lower-case hex digits. Call once, at the end.
    std::string finish();
    // The same with the SHA-256 ("" unless asked for). Call once, at the end, instead of finish.
    FileDigests finish_digests();

  private:
    // Bytes are gathered in blocks this large, so the two threads meet rarely.
    static constexpr std::size_t block_size = std::size_t{1} << 20;

    void hand_over();
    void serve();

    Md5 digest_;
    std::optional<Sha256> sha256_;
    std::vector<char> filling_;
    std::size_t filled_ = 0;
    std::vector<char> hashing_;
    std::size_t hashing_size_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace downloader
