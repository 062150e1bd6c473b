// Double-buffered hand-over: the caller fills one block while the hashing thread digests the other.
#include "downloader/inventory/background_md5.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace downloader {

// Computes the digests of a byte stream on a second thread, using two equal blocks that change
// roles. The feeding thread fills filling_ and counts filled_ without the lock, while serve reads
// hashing_ and updates the digests. pending_ tells who may touch hashing_: true gives it to serve,
// false gives it back. The thread is the last member set up, so serve finds the others built.
BackgroundMd5::BackgroundMd5(bool with_sha256)
    : sha256_(with_sha256 ? std::optional<Sha256>(std::in_place) : std::nullopt),
      filling_(block_size),
      hashing_(block_size),
      thread_([this] { serve(); }) {}

BackgroundMd5::~BackgroundMd5() {
    {
        std::lock_guard guard(mutex_);
        // A block already pending is still digested before the thread leaves; bytes left in
        // filling_ are dropped.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BackgroundMd5::update(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), block_size - filled_);
        std::memcpy(filling_.data() + filled_, bytes.data(), take);
        filled_ += take;
        bytes.remove_prefix(take);
        if (filled_ == block_size) hand_over();
    }
}

std::string BackgroundMd5::finish() {
    return finish_digests().md5;
}

FileDigests BackgroundMd5::finish_digests() {
    if (filled_ > 0) hand_over();
    std::unique_lock lock(mutex_);
    // With pending_ false the hashing thread leaves the digests alone, so this thread may finish
    // them.
    changed_.wait(lock, [this] { return !pending_; });
    std::string md5 = digest_.finish();
    return FileDigests{std::move(md5), sha256_ ? sha256_->finish() : std::string()};
}

// Waits for the hashing thread to be done with its block, then gives it the filled one.
void BackgroundMd5::hand_over() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
        std::swap(filling_, hashing_);
        hashing_size_ = std::exchange(filled_, 0);
        pending_ = true;
    }
    changed_.notify_all();
}

void BackgroundMd5::serve() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return pending_ || stopping_; });
        if (!pending_) return;
        // Hashing runs unlocked; pending_ stays true meanwhile, which keeps hand_over from
        // swapping the block away.
        lock.unlock();
        const std::string_view block(hashing_.data(), hashing_size_);
        digest_.update(block);
        if (sha256_) sha256_->update(block);
        lock.lock();
        pending_ = false;
        changed_.notify_all();
    }
}

}  // namespace downloader
