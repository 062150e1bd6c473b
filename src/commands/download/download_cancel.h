// "cancel_download": the flag that pauses the running download.
#pragma once

#include <atomic>

namespace commands::download {

// The process-wide flag DOWNLOAD_CANCEL, watched by the transfers of the running "start_download" (and of
// the download inside "repair_client"). Lowered when such a run starts.
std::atomic<bool>& download_cancel_flag();

// Raises the flag: the running download stops at once and ends with "Download paused", keeping its partial
// archive. Without a running download nothing happens (the next run lowers the flag first). Never fails.
void cancel_download();

}  // namespace commands::download
