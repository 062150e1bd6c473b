// Completion payload.
#include "downloader/update/download_complete.h"

namespace downloader {

// ordered_json keeps insertion order, so these assignments fix the key order; an empty error list
// is written as [].
nlohmann::ordered_json to_json(const DownloadComplete& complete) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["success"] = complete.success;
    json["errors"] = complete.errors;
    json["files_downloaded"] = complete.files_downloaded;
    return json;
}

}  // namespace downloader
