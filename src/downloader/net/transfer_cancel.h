// Stopping the running transfers of one thread from another: a flag the HTTP client's callbacks watch.
#pragma once

#include <atomic>

namespace downloader {

// While it lives, every transfer run on the constructing thread stops as soon as `flag` reads true: the
// HTTP client's progress callback, which libcurl calls several times a second even while nothing arrives,
// and its body callback check it, and the transfer ends with the outcome `aborted`. Scopes nest; the inner
// one wins until it ends.
class TransferCancelScope {
  public:
    explicit TransferCancelScope(const std::atomic<bool>& flag);
    ~TransferCancelScope();
    TransferCancelScope(const TransferCancelScope&) = delete;
    TransferCancelScope& operator=(const TransferCancelScope&) = delete;

  private:
    const std::atomic<bool>* outer_;
};

// True when a scope on this thread watches a flag that has been raised.
bool transfer_cancel_requested();

}  // namespace downloader
