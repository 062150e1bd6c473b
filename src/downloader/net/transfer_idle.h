// Telling a download that its transfer has received nothing for a while, from the HTTP client's progress
// callback, so that it can say so before the transfer gives up.
#pragma once

#include <chrono>
#include <functional>

namespace downloader {

// While it lives, every transfer run on the constructing thread calls `watcher` (on that thread) with how
// long no body byte has arrived, each time libcurl's progress callback runs while that is at least the
// client's `idle_notice` (about once a second). Scopes nest; the inner one wins until it ends.
class TransferIdleScope {
  public:
    using Watcher = std::function<void(std::chrono::steady_clock::duration idle)>;

    explicit TransferIdleScope(Watcher watcher);
    ~TransferIdleScope();
    TransferIdleScope(const TransferIdleScope&) = delete;
    TransferIdleScope& operator=(const TransferIdleScope&) = delete;

  private:
    Watcher watcher_;
    const Watcher* outer_;
};

// Hands `idle` to the watcher of the innermost scope on this thread, if any.
void report_transfer_idle(std::chrono::steady_clock::duration idle);

}  // namespace downloader
