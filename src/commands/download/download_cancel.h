// "cancel_download": the flag that pauses the running download, and the requests it applies to.
#pragma once

#include <atomic>
#include <cstdint>

namespace commands::download {

// The process-wide flag DOWNLOAD_CANCEL, watched by the transfers of the running "start_download" (and of
// the download inside "repair_client"). Set for each run when it begins (`begin_download`).
std::atomic<bool>& download_cancel_flag();

// One call of a download command, numbered in the order they came; taken before the command waits for the
// update lock, so a cancel that arrives while it waits applies to it.
using DownloadRequest = std::uint64_t;
DownloadRequest request_download();

// Once the run holds the update lock: raises the flag when a cancel came after `request` was taken, and
// lowers it otherwise, so a cancel from before the request never stops it.
void begin_download(DownloadRequest request);

// Raises the flag and marks every request taken so far as cancelled: the running download stops at once and
// ends with "Download paused", keeping its partial archive, and a download still waiting for the lock ends
// the same way as soon as it begins. Without a requested download nothing happens. Never fails.
void cancel_download();

}  // namespace commands::download
