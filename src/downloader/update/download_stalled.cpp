// The "download-stalled" payload.
#include "downloader/update/download_stalled.h"

namespace downloader {

// Builds the event's JSON; `idle` counts only while stalled, since the seconds are set to 0.0 once
// bytes flow again.
nlohmann::ordered_json stalled_payload(bool stalled, std::chrono::steady_clock::duration idle) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["stalled"] = stalled;
    json["seconds"] = stalled ? std::chrono::duration<double>(idle).count() : 0.0;
    return json;
}

}  // namespace downloader
