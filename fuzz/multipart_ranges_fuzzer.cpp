// The multipart/byteranges reader: the same bytes give the same parts and the same verdict however they are
// split, and no part's bytes lie outside the resource.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/net/multipart_ranges.h"

namespace {

constexpr std::uint64_t total = 1000;

struct Outcome {
    // The resource as the parts fill it; '\0' where no part reached.
    std::string resource = std::string(total, '\0');
    std::uint64_t delivered = 0;
    bool ok = false;
};

Outcome read(std::string_view body, std::size_t split) {
    Outcome outcome;
    downloader::MultipartRangesReader reader("B", total, [&](std::uint64_t offset, std::string_view bytes) {
        if (offset >= total || bytes.size() > total - offset) std::abort();
        outcome.resource.replace(offset, bytes.size(), bytes);
        outcome.delivered += bytes.size();
        return true;
    });
    bool ok = static_cast<bool>(reader.feed(body.substr(0, split)));
    if (ok) ok = static_cast<bool>(reader.feed(body.substr(split)));
    outcome.ok = ok && reader.finish();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = data[0] % (body.size() + 1);
    const Outcome whole = read(body, body.size());
    const Outcome pieces = read(body, split);
    if (whole.ok != pieces.ok) std::abort();
    if (whole.ok && (whole.resource != pieces.resource || whole.delivered != pieces.delivered)) std::abort();
    (void)downloader::byteranges_boundary(body);
    return 0;
}
