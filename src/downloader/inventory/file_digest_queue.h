// The MD5 of each file an extraction writes, computed on a thread of its own while the extraction goes on
// with the next entries, and recorded in KnownDigests once the file's last byte is digested.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "downloader/inventory/known_digests.h"
#include "downloader/inventory/md5.h"

namespace downloader {

// One writer hands over the bytes of one file after another; the digesting thread takes everything in the
// order it was handed over, so a file forgotten after being recorded stays forgotten. The writer waits only
// when kMaxQueuedBytes are not digested yet. Without a thread (it could not be started) every call does its
// work at once.
class FileDigestQueue {
  public:
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{8} << 20;
    // Bytes are handed over in pieces of at most this size.
    static constexpr std::size_t kPieceSize = std::size_t{256} << 10;

    // Room for kPieceSize bytes: a writer that decodes into it and passes it on with `give` spares a copy.
    struct Buffer {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;  // bytes in use
    };

    explicit FileDigestQueue(KnownDigests& known);
    // Digests and records everything handed over first.
    ~FileDigestQueue();
    FileDigestQueue(const FileDigestQueue&) = delete;
    FileDigestQueue& operator=(const FileDigestQueue&) = delete;

    // Bytes of the file being written (a copy is taken).
    void update(std::string_view bytes);
    // An empty buffer for the file's next bytes, one the digesting thread is done with when there is one.
    Buffer lend();
    // `filled.size` bytes of `filled` are the file's next bytes; the buffer itself is handed over.
    void give(Buffer filled);
    // The file being written is in place as `placed` describes it: it is recorded with the digest of its
    // bytes.
    void finish_file(const struct stat& placed);
    // The file being written was not placed: its bytes are dropped.
    void abandon_file();
    // The file described by `replaced` is about to be replaced: KnownDigests::forget, in turn.
    void forget(const struct stat& replaced);

  private:
    struct Piece {
        Buffer bytes;
        enum class End { none, placed, abandoned, forget } end = End::none;
        struct stat status {};
    };

    void hand_over(Piece piece);
    void take(Piece& piece);
    void serve();

    KnownDigests& known_;
    std::optional<Md5> digest_;
    Buffer filling_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    std::size_t queued_bytes_ = 0;
    std::vector<Buffer> spare_;
    bool stopping_ = false;
    std::optional<std::thread> thread_;
};

}  // namespace downloader
