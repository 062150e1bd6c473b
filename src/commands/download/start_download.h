// "start_download": bring the installed client, and then the HD map, up to date, or stage the update.
#pragma once

#include <string_view>

#include "commands/download/download_cancel.h"
#include "commands/download/update_lock.h"
#include "runtime/event_sink.h"
#include "runtime/result.h"

namespace commands::download {

inline constexpr std::string_view kDownloadFailedError = "Download failed";

// How a run learns what the install folder holds.
enum class InstallReading {
    // Files left as the last verified run recorded them (the digest record) are taken on trust; files the
    // manifest does not list are removed only when something needs updating.
    trust_record,
    // Every file is read, whatever the record says, with "verify-progress" as the reading goes on, and files
    // the manifest does not list are always removed. Nothing is announced before the manifest is in, and the
    // HD map is checked file by file. A run that ends verified rewrites the record from what it read.
    read_every_file,
};

// Waits for the update lock, then runs the operation below. Fails with the texts of the CDN lookup, the
// install folder, the manifest fetch, or the run's error texts joined by "; " ("Download failed" if none).
runtime::Status start_download(runtime::EventSink& events);

// The operation itself, for a caller that already holds the update lock (the repair). A staged run is stored
// in the staged-update slot and announced with "update-staged" (payload null) while the slot is locked.
// `request` is the call's place among download requests (`request_download`, taken before the lock was
// awaited): a cancel that came after it stops the run at once. Watches the cancel flag ("cancel_download":
// fails with "Download paused"); a run that ends up
// to date or updated saves the manifest as the last verified one. Writes the run's summary to the launcher's
// log under `log_name`.
runtime::Status start_download(runtime::EventSink& events, const UpdateHold& hold, DownloadRequest request,
                               InstallReading reading = InstallReading::trust_record,
                               std::string_view log_name = "start_download");

}  // namespace commands::download
