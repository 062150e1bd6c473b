// The strict JSON reader and the two models read with it: the client manifest and the HD map latest.json.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/hdmap/hdmap_manifest.h"
#include "downloader/manifest/manifest.h"
#include "downloader/manifest/plain_manifest_reader.h"
#include "downloader/manifest/strict_json.h"

namespace {

// Takes streamed members and looks at each value's root.
class CountingSink final : public downloader::JsonMemberSink {
  public:
    void member(std::string /*name*/, const downloader::JsonDocument& value) override {
        (void)downloader::describe_json_value(value.root());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = downloader::JsonDocument::parse(text);
    if (document) {
        (void)downloader::describe_json_value(document->root());
    } else if (document.error().empty()) {
        std::abort();
    }
    // Streaming a member's object away changes what the tree keeps, never whether or how the text fails.
    CountingSink sink;
    auto streamed = downloader::JsonDocument::parse(text, "files", sink);
    if (streamed.has_value() != document.has_value()) std::abort();
    if (!streamed && streamed.error() != document.error()) std::abort();
    auto manifest = downloader::parse_manifest(text);
    if (!manifest && manifest.error().empty()) std::abort();
    // The single pass over plain texts and the tree reader agree on every text the single pass takes.
    if (auto plain = downloader::read_plain_manifest(text)) {
        auto strict = downloader::parse_manifest_strictly(text);
        if (!strict || *strict != *plain) std::abort();
    }
    if (manifest) {
        for (const auto& [path, entry] : manifest->files) (void)downloader::to_json(entry);
    }
    auto hdmap = downloader::parse_hdmap_manifest(text);
    if (!hdmap && hdmap.error().empty()) std::abort();
    return 0;
}
