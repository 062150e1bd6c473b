// "apply_update" and "has_staged_update": installing, or asking about, the update that waits in the slot.
#pragma once

#include <string_view>

#include "runtime/event_sink.h"
#include "runtime/result.h"

namespace commands::download {

inline constexpr std::string_view kNoStagedUpdateError = "No staged update to apply";
inline constexpr std::string_view kClientStillRunningError =
    "The game client is still running. Please close it to finish the update.";

// Whether an update waits in the slot. Never fails.
bool has_staged_update();

// Waits for the update lock. Fails with "No staged update to apply", or with the still-running text while a
// game client runs (the record stays); otherwise takes the record out, removes files its manifest does not
// list and installs it, failing with the apply's error text or the install folder's.
runtime::Status apply_update(runtime::EventSink& events);

}  // namespace commands::download
