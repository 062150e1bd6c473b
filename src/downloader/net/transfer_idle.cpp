// The per-thread watcher behind TransferIdleScope.
#include "downloader/net/transfer_idle.h"

namespace downloader {
namespace {

// Keeps one pointer per thread to the innermost scope's own watcher, restored to the outer one
// when that scope ends. An empty inner watcher therefore silences the outer one.
thread_local const TransferIdleScope::Watcher* idle_watcher = nullptr;

}  // namespace

TransferIdleScope::TransferIdleScope(Watcher watcher) : watcher_(std::move(watcher)), outer_(idle_watcher) {
    idle_watcher = &watcher_;
}

TransferIdleScope::~TransferIdleScope() {
    idle_watcher = outer_;
}

void report_transfer_idle(std::chrono::steady_clock::duration idle) {
    if (idle_watcher != nullptr && *idle_watcher) (*idle_watcher)(idle);
}

}  // namespace downloader
