// The MD5 of each file an extraction writes, computed on a thread of its own while the extraction goes on
// with the next entries, and recorded in KnownDigests once the file's last byte is digested. The same thread
// can digest one more stream fed from another thread, the archive being downloaded: the two are digested
// side by side (md5_lanes.h), for little more than the cost of the files alone. Asked to, the thread takes
// each piece's SHA-256 as well.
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

#include "downloader/inventory/file_digests.h"
#include "downloader/inventory/known_digests.h"
#include "downloader/inventory/md5_lanes.h"
#include "downloader/inventory/sha256.h"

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
        std::size_t size = 0;      // bytes in use
        std::size_t capacity = 0;  // bytes `data` holds
    };

    // `files_sha256`: files are recorded with their SHA-256 as well; `stream_sha256`: the stream is answered
    // with its SHA-256 as well.
    explicit FileDigestQueue(KnownDigests& known, bool files_sha256 = false, bool stream_sha256 = false);
    // Digests and records everything handed over first.
    ~FileDigestQueue();
    FileDigestQueue(const FileDigestQueue&) = delete;
    FileDigestQueue& operator=(const FileDigestQueue&) = delete;

    // Bytes of the file being written (a copy is taken).
    void update(std::string_view bytes);
    // An empty buffer for the file's next bytes (at most kPieceSize), one the digesting thread is done with
    // when there is one. A file known to be smaller gets a buffer of its size: the queue is bounded by the
    // bytes it holds, so thousands of small files may wait in it at once.
    Buffer lend(std::size_t wanted = kPieceSize);
    // `filled.size` bytes of `filled` are the file's next bytes; the buffer itself is handed over.
    void give(Buffer filled);
    // The file being written is in place as `placed` describes it: it is recorded with the digest of its
    // bytes.
    void finish_file(const struct stat& placed);
    // The file being written was not placed: its bytes are dropped.
    void abandon_file();
    // The file described by `replaced` is about to be replaced: KnownDigests::forget, in turn.
    void forget(const struct stat& replaced);

    // The other stream, fed by one other thread, which waits only when kMaxQueuedBytes of it are not digested
    // yet. Bytes of the stream (a copy is taken):
    void update_stream(std::string_view bytes);
    // Drops what the stream was fed so far; it starts afresh.
    void restart_stream();
    // Waits until everything the stream was fed is digested and answers its digests; the stream starts
    // afresh.
    FileDigests finish_stream();

  private:
    struct Piece {
        Buffer bytes;
        // What follows the bytes: for files, the file's end; for the stream, a restart or its digest.
        enum class End { none, placed, abandoned, forget, restart, finish } end = End::none;
        struct stat status {};
    };
    // The pieces of the files or of the stream, each digested in the order handed over.
    struct Lane {
        Md5Lane digest;
        std::optional<Sha256> sha256;
        std::deque<Piece> queue;
        std::size_t queued_bytes = 0;
        std::size_t queued_ends = 0;  // pieces ending in something other than End::none
        Buffer filling;               // bytes copied in, not yet handed over
        // The feeder's own: pieces not handed over yet, and buffers it took back for reuse.
        std::vector<Piece> batch;
        std::size_t batched_bytes = 0;
        std::size_t batched_ends = 0;
        std::vector<Buffer> own_spare;
    };

    static void digest_bytes(Lane& lane, std::string_view bytes);
    static FileDigests finish_digests(Lane& lane);
    void copy_in(Lane& lane, std::string_view bytes);
    Buffer lend(Lane& lane);
    void hand_over(Lane& lane, Piece piece);
    void flush(Lane& lane);
    void end_piece(Lane& lane, Piece& piece);
    void finished(Lane& lane, Piece piece);
    void serve();

    KnownDigests& known_;
    Lane files_;
    Lane stream_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Buffer> spare_;
    std::optional<FileDigests> stream_digest_;  // set on the digesting thread once a finish is reached
    bool stopping_ = false;
    bool serve_waiting_ = false;  // the digesting thread waits for pieces
    int feeders_waiting_ = 0;     // feeders waiting for room or for the stream's digest
    std::optional<std::thread> thread_;
};

}  // namespace downloader
