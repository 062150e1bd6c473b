// The strict JSON reader and the two models read with it: the client manifest and the HD map latest.json.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloader/hdmap/hdmap_manifest.h"
#include "downloader/manifest/manifest.h"
#include "downloader/manifest/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = downloader::JsonDocument::parse(text);
    if (document) {
        (void)downloader::describe_json_value(document->root());
    } else if (document.error().empty()) {
        std::abort();
    }
    auto manifest = downloader::parse_manifest(text);
    if (!manifest && manifest.error().empty()) std::abort();
    if (manifest) {
        for (const auto& [path, entry] : manifest->files) (void)downloader::to_json(entry);
    }
    auto hdmap = downloader::parse_hdmap_manifest(text);
    if (!hdmap && hdmap.error().empty()) std::abort();
    return 0;
}
