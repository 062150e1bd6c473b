// The per-thread watched flag behind TransferCancelScope.
#include "downloader/net/transfer_cancel.h"

namespace downloader {
namespace {

// Keeps one pointer per thread to the watched flag. Each scope saves the previous pointer and
// restores it, so scopes must end in reverse order and flags must outlive them.
thread_local const std::atomic<bool>* watched_flag = nullptr;

}  // namespace

TransferCancelScope::TransferCancelScope(const std::atomic<bool>& flag) : outer_(watched_flag) {
    watched_flag = &flag;
}

TransferCancelScope::~TransferCancelScope() {
    watched_flag = outer_;
}

bool transfer_cancel_requested() {
    return watched_flag != nullptr && watched_flag->load(std::memory_order_acquire);
}

}  // namespace downloader
