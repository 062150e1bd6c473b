// Keeps the HD map folder inside the client in step with the HD map manifest ("latest.json"), file by file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "downloader/http_client.h"
#include "runtime/event_sink.h"

namespace downloader {

// Best effort, never fails its caller: skipped without a base address or while the game client runs;
// failures become one line on standard error and the next run tries again.
void sync_hdmap(runtime::EventSink& events, const std::filesystem::path& install_dir, HttpClient& client,
                const std::optional<std::string>& base_url, bool client_running);

}  // namespace downloader
