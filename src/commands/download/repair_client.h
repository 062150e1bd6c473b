// "repair_client": delete the installed client, keeping the HD map aside, and install it afresh.
#pragma once

#include <string_view>

#include "runtime/event_sink.h"
#include "runtime/result.h"

namespace commands::download {

inline constexpr std::string_view kClientRunningRepairError =
    "The game client is currently running. Please close it before repairing.";
inline constexpr std::string_view kDeleteGameFilesError = "Failed to delete game files: ";
inline constexpr const char* kHdmapKeepName = "hdmap-keep";
inline constexpr const char* kHdmapMarkerName = "atlas.json";

// Waits for the update lock. Refuses while a game client runs; otherwise discards a staged update, moves the
// HD map to "hdmap-keep" beside the install folder, deletes the install folder ("Failed to delete game
// files: ..."), moves the HD map back without its "atlas.json", and answers what "start_download" answers.
runtime::Status repair_client(runtime::EventSink& events);

}  // namespace commands::download
