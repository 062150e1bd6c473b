// The chunk index reader: it never reads past its input, and what it accepts is exactly what the writer
// makes of the result, byte for byte -- but for a version 3 index whose flag states no block file, which the
// writer writes as the version before it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/chunking/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto index = downloader::read_chunk_index(input);
    if (!index) return 0;
    std::string expected(input);
    // Version (u32 at 8) and the index's size (u64 at 36); the block flag 0 is the last byte.
    if (expected[8] == static_cast<char>(downloader::kChunkIndexVersion) && !index->blocks) {
        expected[8] = static_cast<char>(downloader::kChunkIndexVersionWithoutBlocks);
        expected.pop_back();
        for (int i = 0; i < 8; ++i) expected[36 + i] = static_cast<char>(expected.size() >> (8 * i) & 0xFF);
    }
    if (downloader::write_chunk_index(*index) != expected) std::abort();
    return 0;
}
