// Installing a staged client archive once the game client has been closed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "downloader/net/http_client.h"
#include "downloader/update/download_complete.h"
#include "downloader/update/staged_update.h"
#include "runtime/event_sink.h"

namespace downloader {

// Unpacks the staged archive over `install_dir`, checks every staged manifest file, removes the temporary
// folder and runs the HD map phase. No retry and no new download. Emits "download-complete" with the record
// it answers: success, or one "Extraction failed: ..." / "Post-extraction verification failed ..." text.
DownloadComplete apply_staged_update(runtime::EventSink& events, HttpClient& client,
                                     const StagedUpdate& update, const std::filesystem::path& install_dir,
                                     const std::optional<std::string>& hdmap_base);

}  // namespace downloader
