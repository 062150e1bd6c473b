// The flag DOWNLOAD_CANCEL and the numbering of download requests.
#include "commands/download/download_cancel.h"

#include <mutex>

namespace commands::download {
namespace {

// The mutex guards both numbers and orders the flag writes of begin_download and cancel_download.
// Numbers start at 1, so a mark of 0 cancels nothing.
struct Requests {
    std::mutex mutex;
    DownloadRequest last_taken = 0;
    DownloadRequest cancelled_through = 0;
};

Requests& requests() {
    static Requests state;
    return state;
}

}  // namespace

std::atomic<bool>& download_cancel_flag() {
    static std::atomic<bool> DOWNLOAD_CANCEL{false};
    return DOWNLOAD_CANCEL;
}

DownloadRequest request_download() {
    auto& state = requests();
    std::lock_guard lock(state.mutex);
    return ++state.last_taken;
}

void begin_download(DownloadRequest request) {
    auto& state = requests();
    std::lock_guard lock(state.mutex);
    // With requests 1 and 2 taken and then cancelled, the mark is 2: request 2 begins with the
    // flag raised, request 3 lowers it.
    download_cancel_flag().store(request <= state.cancelled_through, std::memory_order_release);
}

void cancel_download() {
    auto& state = requests();
    std::lock_guard lock(state.mutex);
    state.cancelled_through = state.last_taken;
    // Stored under the lock, so a begin_download that read the older mark cannot lower the flag
    // afterwards.
    download_cancel_flag().store(true, std::memory_order_release);
}

}  // namespace commands::download
