// PLACEHOLDER while the HD map synchronisation is being written: does nothing yet.
#include "downloader/hdmap_sync.h"

namespace downloader {

void sync_hdmap(runtime::EventSink&, const std::filesystem::path&, HttpClient&, const std::optional<std::string>&,
                bool) {}

}  // namespace downloader
