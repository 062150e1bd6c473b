// Reading the configured content keys.
#include "commands/download/content_keys.h"

#include <string>
#include <vector>

#include "commands/config/config.h"

namespace commands::download {

// Turns the configured key list into a ContentTrust and hands it to the engine. A value of the
// wrong shape, even one non-string item, gives a trust with its unusable text set, which keeps a
// mistyped setting distinct from the empty trust of an absent or null one.
downloader::ContentTrust configured_content_trust() {
    auto value = config::get_platform_value(std::string(kContentKeysConfigKey));
    if (!value || value->is_null()) return {};
    downloader::ContentTrust broken;
    broken.unusable = std::string(kContentKeysConfigKey) + " must be an array of minisign public key lines";
    if (!value->is_array()) return broken;
    std::vector<std::string> lines;
    for (const auto& item : *value) {
        if (!item.is_string()) return broken;
        lines.push_back(item.get<std::string>());
    }
    return downloader::content_trust_from_key_lines(lines);
}

void install_content_trust() {
    downloader::set_content_trust(configured_content_trust());
}

}  // namespace commands::download
