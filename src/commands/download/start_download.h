// "start_download": bring the installed client, and then the HD map, up to date, or stage the update.
#pragma once

#include <string_view>

#include "commands/download/download_cancel.h"
#include "commands/download/update_lock.h"
#include "runtime/event_sink.h"
#include "runtime/result.h"

namespace commands::download {

inline constexpr std::string_view kDownloadFailedError = "Download failed";

// Waits for the update lock, then runs the operation below. Fails with the texts of the CDN lookup, the
// install folder, the manifest fetch, or the run's error texts joined by "; " ("Download failed" if none).
runtime::Status start_download(runtime::EventSink& events);

// The operation itself, for a caller that already holds the update lock (the repair). A staged run is stored
// in the staged-update slot and announced with "update-staged" (payload null) while the slot is locked.
// `request` is the call's place among download requests (`request_download`, taken before the lock was
// awaited): a cancel that came after it stops the run at once. Watches the cancel flag ("cancel_download":
// fails with "Download paused"); a run that ends up
// to date or updated saves the manifest as the last verified one. Writes the run's summary to the launcher's
// log.
runtime::Status start_download(runtime::EventSink& events, const UpdateHold& hold, DownloadRequest request);

}  // namespace commands::download
