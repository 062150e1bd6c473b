// A queue of pieces between the extraction and one digesting thread, bounded by the bytes it holds; the
// buffers go back and forth instead of their bytes being copied.
#include "downloader/inventory/file_digest_queue.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace downloader {
namespace {

// Buffers kept for reuse: enough for everything the queue may hold.
constexpr std::size_t max_spare = FileDigestQueue::kMaxQueuedBytes / FileDigestQueue::kPieceSize + 2;

}  // namespace

FileDigestQueue::FileDigestQueue(KnownDigests& known) : known_(known) {
    try {
        digest_.emplace();
        thread_.emplace([this] { serve(); });
    } catch (const std::exception&) {
        // Without a thread the digest is taken as the bytes come; without a digest nothing is recorded and
        // the check reads the files.
    }
}

FileDigestQueue::~FileDigestQueue() {
    if (!thread_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_->join();
}

FileDigestQueue::Buffer FileDigestQueue::lend() {
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            Buffer buffer = std::move(spare_.back());
            spare_.pop_back();
            buffer.size = 0;
            return buffer;
        }
    }
    return Buffer{std::make_unique_for_overwrite<char[]>(kPieceSize), 0};
}

void FileDigestQueue::give(Buffer filled) {
    if (filled.size == 0) return;
    Piece piece{std::move(filled), Piece::End::none, {}};
    if (thread_) {
        hand_over(std::move(piece));
    } else {
        take(piece);
    }
}

void FileDigestQueue::update(std::string_view bytes) {
    if (!thread_) {
        if (digest_) digest_->update(bytes);
        return;
    }
    while (!bytes.empty()) {
        if (!filling_.data) filling_ = lend();
        const std::size_t take_now = std::min(bytes.size(), kPieceSize - filling_.size);
        std::memcpy(filling_.data.get() + filling_.size, bytes.data(), take_now);
        filling_.size += take_now;
        bytes.remove_prefix(take_now);
        if (filling_.size == kPieceSize) give(std::exchange(filling_, {}));
    }
}

void FileDigestQueue::finish_file(const struct stat& placed) {
    give(std::exchange(filling_, {}));
    Piece piece{{}, Piece::End::placed, placed};
    if (thread_) {
        hand_over(std::move(piece));
    } else {
        take(piece);
    }
}

void FileDigestQueue::abandon_file() {
    filling_.size = 0;
    Piece piece{{}, Piece::End::abandoned, {}};
    if (thread_) {
        hand_over(std::move(piece));
    } else {
        take(piece);
    }
}

void FileDigestQueue::forget(const struct stat& replaced) {
    Piece piece{{}, Piece::End::forget, replaced};
    if (thread_) {
        hand_over(std::move(piece));
    } else {
        take(piece);
    }
}

void FileDigestQueue::hand_over(Piece piece) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_bytes_ < kMaxQueuedBytes; });
        queued_bytes_ += piece.bytes.size;
        queue_.push_back(std::move(piece));
    }
    changed_.notify_all();
}

// Digests one piece and carries out its end; on the digesting thread, or the writer's without one.
void FileDigestQueue::take(Piece& piece) {
    if (!digest_) {
        if (piece.end == Piece::End::forget) known_.forget(piece.status);
        return;
    }
    if (piece.bytes.size > 0) digest_->update(std::string_view(piece.bytes.data.get(), piece.bytes.size));
    switch (piece.end) {
        case Piece::End::none:
            break;
        case Piece::End::placed:
            known_.record(piece.status, digest_->finish());
            break;
        case Piece::End::abandoned:
            digest_->finish();
            break;
        case Piece::End::forget:
            known_.forget(piece.status);
            break;
    }
}

void FileDigestQueue::serve() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        Piece piece = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        take(piece);
        lock.lock();
        queued_bytes_ -= piece.bytes.size;
        if (piece.bytes.data && spare_.size() < max_spare) spare_.push_back(std::move(piece.bytes));
        changed_.notify_all();
    }
}

}  // namespace downloader
