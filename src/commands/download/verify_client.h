// "verify_client": read every installed file, fetch only what is wrong or missing, remove what is not listed.
#pragma once

#include <string_view>

#include "runtime/event_sink.h"
#include "runtime/result.h"

namespace commands::download {

inline constexpr std::string_view kClientRunningVerifyError =
    "The game client is currently running. Please close it before verifying the files.";

// Waits for the update lock. Refuses while a game client runs. Otherwise runs the download operation reading
// every installed file (InstallReading::read_every_file): the digest record is not consulted, the files that
// differ from the manifest or are missing are fetched (by range where the server allows, the whole archive
// otherwise), files the manifest does not list are removed, and a run that ends verified saves the manifest
// and a digest record of what it read. Answers what that operation answers.
runtime::Status verify_client(runtime::EventSink& events);

}  // namespace commands::download
