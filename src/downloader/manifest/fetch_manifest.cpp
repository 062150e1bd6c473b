// The manifest request and its three ways to fail.
#include "downloader/manifest/fetch_manifest.h"

#include <string>
#include <unordered_map>

namespace downloader {

runtime::Result<Manifest> fetch_manifest(HttpClient& client, std::string_view cdn_base) {
    std::string url = std::string(cdn_base) + "/manifest.json";
    auto response = client.get_document(url, {{"Cache-Control", "no-store"}});
    const HttpStreamResult& result = response.result;

    if (!result.head) return runtime::fail(std::string(manifest_fetch_error_prefix) + result.error);
    long status = result.head->status;
    if (status < 200 || status > 299) {
        return runtime::fail(std::string(manifest_status_error_prefix) + status_text(status));
    }
    if (result.outcome != HttpOutcome::completed) {
        std::string description = result.error.empty() ? std::string("response body not read") : result.error;
        return runtime::fail(std::string(manifest_parse_error_prefix) + description);
    }

    auto manifest = parse_manifest(response.body);
    if (!manifest) return runtime::fail(std::string(manifest_parse_error_prefix) + manifest.error());
    std::erase_if(manifest->files, [](const auto& item) { return is_hdmap_path(item.first); });
    return manifest;
}

}  // namespace downloader
