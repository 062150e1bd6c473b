// The flag DOWNLOAD_CANCEL.
#include "commands/download/download_cancel.h"

namespace commands::download {

// Keeps one atomic flag, created on first use and shared by reference, which cancel_download
// raises with release ordering.
std::atomic<bool>& download_cancel_flag() {
    static std::atomic<bool> DOWNLOAD_CANCEL{false};
    return DOWNLOAD_CANCEL;
}

void cancel_download() {
    download_cancel_flag().store(true, std::memory_order_release);
}

}  // namespace commands::download
