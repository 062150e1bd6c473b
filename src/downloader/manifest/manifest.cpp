// Manifest records: the HD map rule and the one record that is ever written.
#include "downloader/manifest/manifest.h"

namespace downloader {

bool is_hdmap_path(std::string_view relative_path) {
    return relative_path.starts_with("data/hdmap/") ||
           relative_path.starts_with("Orvik.app/Contents/Resources/data/hdmap/");
}

nlohmann::ordered_json to_json(const ManifestEntry& entry) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["size"] = entry.size;
    json["hash"] = entry.hash;
    return json;
}

}  // namespace downloader
