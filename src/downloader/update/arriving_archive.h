// The archive file as the download writes it, shared with an unpacking that reads each entry once its bytes
// are in: how far the file is written, and why it will go no further.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "downloader/files/folder_handle.h"
#include "runtime/result.h"

namespace downloader {

// Safe to use from the downloading and the unpacking thread at once. The download never waits for the
// unpacking, and goes on to the end even when the unpacking failed: the checked archive then serves the
// next attempt.
class ArrivingArchive {
  public:
    // Download side. The file is open (`reader` reads it) and holds its first `held` bytes. Only one body may
    // feed an unpacking: a second call (the archive sent again from its start) ends the bytes with a failure,
    // since what was unpacked may no longer be what the file holds.
    void begin(UniqueFd reader, std::uint64_t held);
    // The file now holds its first `held` bytes.
    void advance(std::uint64_t held);
    // No more bytes come; `failure` says why when the download did not end with the whole archive.
    void end(std::optional<std::string> failure);

    // Unpacking side. Waits until the file holds its first `length` bytes and answers its descriptor; fails
    // when the download ends before that.
    runtime::Result<int> wait_for(std::uint64_t length);

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    UniqueFd reader_;
    bool begun_ = false;
    std::uint64_t held_ = 0;
    std::uint64_t wanted_ = 0;  // what the unpacking waits for (one waiter at a time)
    bool ended_ = false;
    std::optional<std::string> failure_;
};

}  // namespace downloader
