// Bytes handed from the download to the unpacking under one lock, with waits woken on every change.
#include "downloader/update/arriving_archive.h"

#include <utility>

namespace downloader {

void ArrivingArchive::begin(UniqueFd reader, std::uint64_t held) {
    {
        std::lock_guard lock(mutex_);
        if (begun_) {
            if (!ended_) failure_ = "the archive was sent again from its start";
            ended_ = true;
        } else {
            begun_ = true;
            reader_ = std::move(reader);
            held_ = held;
        }
    }
    changed_.notify_all();
}

void ArrivingArchive::advance(std::uint64_t held) {
    {
        std::lock_guard lock(mutex_);
        if (ended_ || held <= held_) return;
        held_ = held;
        // The unpacking is woken once the bytes it waits for are there, not for every piece before them.
        if (held_ < wanted_) return;
    }
    changed_.notify_all();
}

void ArrivingArchive::end(std::optional<std::string> failure) {
    {
        std::lock_guard lock(mutex_);
        if (!ended_) failure_ = std::move(failure);
        ended_ = true;
    }
    changed_.notify_all();
}

runtime::Result<int> ArrivingArchive::wait_for(std::uint64_t length) {
    std::unique_lock lock(mutex_);
    wanted_ = length;
    changed_.wait(lock, [&] { return ended_ || (begun_ && held_ >= length); });
    wanted_ = 0;
    if (failure_) return runtime::fail(*failure_);
    if (!begun_ || held_ < length)
        return runtime::fail("the archive ended before byte " + std::to_string(length));
    return reader_.get();
}

}  // namespace downloader
