// Two queues of pieces, the files' and the stream's, served by one digesting thread and each bounded by the
// bytes it holds; the buffers go back and forth instead of their bytes being copied.
#include "downloader/inventory/file_digest_queue.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace downloader {
namespace {

// Buffers kept for reuse: enough for everything both queues may hold.
constexpr std::size_t max_spare = 2 * (FileDigestQueue::kMaxQueuedBytes / FileDigestQueue::kPieceSize + 2);
// The files' pieces are handed over in batches of about this much (or this many file ends): a hand-over per
// small file, with its lock and wake-up, costs more than digesting the file.
constexpr std::size_t batch_bytes = std::size_t{1} << 20;
constexpr std::size_t batch_ends = 64;
// Buffers a feeder takes back at each hand-over, for the pieces it fills next.
constexpr std::size_t spare_taken = 8;

}  // namespace

FileDigestQueue::FileDigestQueue(KnownDigests& known, bool files_sha256, bool stream_sha256) : known_(known) {
    if (files_sha256) files_.sha256.emplace();
    if (stream_sha256) stream_.sha256.emplace();
    try {
        thread_.emplace([this] { serve(); });
    } catch (const std::exception&) {
        // Without a thread the digests are taken as the bytes come.
    }
}

FileDigestQueue::~FileDigestQueue() {
    if (!thread_) return;
    flush(files_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_->join();
}

FileDigestQueue::Buffer FileDigestQueue::lend(std::size_t wanted) {
    if (wanted >= kPieceSize) return lend(files_);
    // Rounded up so that sizes repeat and freed blocks are found again.
    const std::size_t capacity = (std::max<std::size_t>(wanted, 1) + 63) / 64 * 64;
    return Buffer{std::make_unique_for_overwrite<char[]>(capacity), 0, capacity};
}

FileDigestQueue::Buffer FileDigestQueue::lend(Lane& lane) {
    if (!lane.own_spare.empty()) {
        Buffer buffer = std::move(lane.own_spare.back());
        lane.own_spare.pop_back();
        buffer.size = 0;
        return buffer;
    }
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            Buffer buffer = std::move(spare_.back());
            spare_.pop_back();
            buffer.size = 0;
            return buffer;
        }
    }
    return Buffer{std::make_unique_for_overwrite<char[]>(kPieceSize), 0, kPieceSize};
}

void FileDigestQueue::give(Buffer filled) {
    if (filled.size == 0) return;
    hand_over(files_, Piece{std::move(filled), Piece::End::none, {}});
}

void FileDigestQueue::update(std::string_view bytes) {
    copy_in(files_, bytes);
}

void FileDigestQueue::finish_file(const struct stat& placed) {
    give(std::exchange(files_.filling, {}));
    hand_over(files_, Piece{{}, Piece::End::placed, placed});
}

void FileDigestQueue::abandon_file() {
    files_.filling.size = 0;
    hand_over(files_, Piece{{}, Piece::End::abandoned, {}});
}

void FileDigestQueue::forget(const struct stat& replaced) {
    hand_over(files_, Piece{{}, Piece::End::forget, replaced});
}

void FileDigestQueue::update_stream(std::string_view bytes) {
    copy_in(stream_, bytes);
}

void FileDigestQueue::restart_stream() {
    stream_.filling.size = 0;
    hand_over(stream_, Piece{{}, Piece::End::restart, {}});
}

void FileDigestQueue::digest_bytes(Lane& lane, std::string_view bytes) {
    lane.digest.update(bytes);
    if (lane.sha256) lane.sha256->update(bytes);
}

FileDigests FileDigestQueue::finish_digests(Lane& lane) {
    std::string md5 = lane.digest.finish();
    return FileDigests{std::move(md5), lane.sha256 ? lane.sha256->finish() : std::string()};
}

FileDigests FileDigestQueue::finish_stream() {
    if (!thread_) return finish_digests(stream_);
    if (stream_.filling.size > 0)
        hand_over(stream_, Piece{std::exchange(stream_.filling, {}), Piece::End::none, {}});
    hand_over(stream_, Piece{{}, Piece::End::finish, {}});
    std::unique_lock lock(mutex_);
    ++feeders_waiting_;
    changed_.wait(lock, [this] { return stream_digest_.has_value(); });
    --feeders_waiting_;
    return *std::exchange(stream_digest_, std::nullopt);
}

void FileDigestQueue::copy_in(Lane& lane, std::string_view bytes) {
    if (!thread_) {
        digest_bytes(lane, bytes);
        return;
    }
    while (!bytes.empty()) {
        if (!lane.filling.data) lane.filling = lend(lane);
        const std::size_t take_now = std::min(bytes.size(), kPieceSize - lane.filling.size);
        std::memcpy(lane.filling.data.get() + lane.filling.size, bytes.data(), take_now);
        lane.filling.size += take_now;
        bytes.remove_prefix(take_now);
        if (lane.filling.size == kPieceSize)
            hand_over(lane, Piece{std::exchange(lane.filling, {}), Piece::End::none, {}});
    }
}

void FileDigestQueue::hand_over(Lane& lane, Piece piece) {
    if (!thread_) {
        digest_bytes(lane, std::string_view(piece.bytes.data.get(), piece.bytes.size));
        end_piece(lane, piece);
        return;
    }
    lane.batched_bytes += piece.bytes.size;
    if (piece.end != Piece::End::none) ++lane.batched_ends;
    lane.batch.push_back(std::move(piece));
    // The stream's pieces are large and its ends are waited for: they go at once.
    if (&lane == &files_ && lane.batched_bytes < batch_bytes && lane.batched_ends < batch_ends) return;
    flush(lane);
}

void FileDigestQueue::flush(Lane& lane) {
    if (lane.batch.empty()) return;
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        if (lane.queued_bytes >= kMaxQueuedBytes) {
            ++feeders_waiting_;
            changed_.wait(lock, [&] { return lane.queued_bytes < kMaxQueuedBytes; });
            --feeders_waiting_;
        }
        lane.queued_bytes += lane.batched_bytes;
        lane.queued_ends += lane.batched_ends;
        for (Piece& piece : lane.batch) lane.queue.push_back(std::move(piece));
        while (lane.own_spare.size() < spare_taken && !spare_.empty()) {
            lane.own_spare.push_back(std::move(spare_.back()));
            spare_.pop_back();
        }
        wake = serve_waiting_;
    }
    lane.batch.clear();
    lane.batched_bytes = 0;
    lane.batched_ends = 0;
    if (wake) changed_.notify_all();
}

// Carries out what follows a piece's bytes, once they are digested; on the digesting thread, or the feeding
// one without it.
void FileDigestQueue::end_piece(Lane& lane, Piece& piece) {
    switch (piece.end) {
        case Piece::End::none:
            break;
        case Piece::End::placed: {
            FileDigests digests = finish_digests(lane);
            known_.record(piece.status, std::move(digests.md5), std::move(digests.sha256));
            break;
        }
        case Piece::End::abandoned:
        case Piece::End::restart:
            lane.digest.reset();
            if (lane.sha256) lane.sha256->reset();
            break;
        case Piece::End::forget:
            known_.forget(piece.status);
            break;
        case Piece::End::finish: {
            FileDigests digest = finish_digests(lane);
            std::lock_guard lock(mutex_);
            stream_digest_ = std::move(digest);
            break;
        }
    }
}

// Called with the lock held: the piece no longer counts against its queue, and its buffer is kept for reuse.
void FileDigestQueue::finished(Lane& lane, Piece piece) {
    lane.queued_bytes -= piece.bytes.size;
    if (piece.end != Piece::End::none) --lane.queued_ends;
    if (piece.bytes.capacity == kPieceSize && spare_.size() < max_spare)
        spare_.push_back(std::move(piece.bytes));
}

void FileDigestQueue::serve() {
    // The piece of each lane being digested, and what of its bytes is left.
    std::optional<Piece> file;
    std::optional<Piece> stream;
    std::string_view file_left;
    std::string_view stream_left;
    bool file_sha256_taken = false;
    bool stream_sha256_taken = false;
    std::unique_lock lock(mutex_);
    while (true) {
        if (!file && !files_.queue.empty()) {
            file = std::move(files_.queue.front());
            files_.queue.pop_front();
            file_left = std::string_view(file->bytes.data.get(), file->bytes.size);
            file_sha256_taken = false;
        }
        if (!stream && !stream_.queue.empty()) {
            stream = std::move(stream_.queue.front());
            stream_.queue.pop_front();
            stream_left = std::string_view(stream->bytes.data.get(), stream->bytes.size);
            stream_sha256_taken = false;
        }
        // The stream's bytes wait for file bytes to pair with, as long as its feeder is not held up by that:
        // the feeder may be what the files wait for.
        const bool stream_alone =
            stream_.queued_bytes >= kMaxQueuedBytes || stream_.queued_ends > 0 || stopping_;
        const bool stream_ready = stream && (stream_left.empty() || !file_left.empty() || stream_alone);
        if (!file && !stream_ready) {
            if (stopping_ && !stream) return;
            serve_waiting_ = true;
            changed_.wait(lock);
            serve_waiting_ = false;
            continue;
        }
        lock.unlock();
        // The SHA-256 of a piece is taken whole as the piece is begun; its MD5 goes step by step below.
        if (file && !file_sha256_taken) {
            if (files_.sha256) files_.sha256->update(file_left);
            file_sha256_taken = true;
        }
        if (stream_ready && !stream_sha256_taken) {
            if (stream_.sha256) stream_.sha256->update(stream_left);
            stream_sha256_taken = true;
        }
        if (!file_left.empty() && !stream_left.empty()) {
            update_together(files_.digest, file_left, stream_.digest, stream_left);
        } else if (!file_left.empty()) {
            files_.digest.update(std::exchange(file_left, {}));
        } else if (stream_ready && !stream_left.empty()) {
            stream_.digest.update(std::exchange(stream_left, {}));
        }
        const bool file_done = file && file_left.empty();
        const bool stream_done = stream && stream_left.empty();
        if (file_done) end_piece(files_, *file);
        if (stream_done) end_piece(stream_, *stream);
        lock.lock();
        if (file_done) {
            finished(files_, std::move(*file));
            file.reset();
        }
        if (stream_done) {
            finished(stream_, std::move(*stream));
            stream.reset();
        }
        if (feeders_waiting_ > 0) changed_.notify_all();
    }
}

}  // namespace downloader
