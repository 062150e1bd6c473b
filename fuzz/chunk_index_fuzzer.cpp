// The chunk index reader: it never reads past its input, and what it accepts is exactly what the writer
// makes of the result, byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloader/chunking/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto index = downloader::read_chunk_index(input);
    if (!index) return 0;
    if (downloader::write_chunk_index(*index) != input) std::abort();
    return 0;
}
