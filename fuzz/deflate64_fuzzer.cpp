// The Deflate64 inflater on arbitrary compressed bytes, fed in small and uneven pieces.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "downloader/archive/deflate64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    std::size_t piece = 1;
    downloader::Deflate64Inflater inflater([&](std::span<std::uint8_t> out) -> runtime::Result<std::size_t> {
        // Pieces of 1, 2, ... 7 bytes, so refills happen at every bit position.
        std::size_t n = std::min({out.size(), size - offset, piece});
        piece = piece % 7 + 1;
        std::copy_n(data + offset, n, out.begin());
        offset += n;
        return n;
    });
    std::array<std::uint8_t, 4096> out{};
    // A small input can expand a lot; 8 MiB of output is plenty to reach every state.
    std::uint64_t total = 0;
    while (total < (8u << 20)) {
        auto n = inflater.read(out);
        if (!n) {
            if (n.error().empty()) std::abort();
            break;
        }
        if (*n == 0) break;
        if (*n > out.size()) std::abort();
        total += *n;
    }
    return 0;
}
