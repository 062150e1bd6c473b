// The block table reader: against a fixed index of chunks across two entries, a group it accepts is exactly
// what the writer makes of the result, byte for byte, every block lies within its chunk, and bytes other
// than the ones the index signs are refused. The first input byte picks the group; the index is told the
// rest's length and SHA-256, so that the tables themselves are read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloader/chunking/block_table.h"
#include "downloader/chunking/chunk_index.h"

namespace {

// Three chunks and two, in groups of four: the first group crosses the entries, the second holds one chunk.
downloader::ChunkIndex fixed_index() {
    downloader::ChunkIndex index;
    const std::uint32_t lengths[2][3] = {{80'000, 4'096, 262'144}, {16'385, 1, 0}};
    const std::uint32_t compressed[2][3] = {{40'000, 4'101, 262'200}, {3'000, 6, 0}};
    std::uint64_t data_offset = 30;
    for (int e = 0; e < 2; ++e) {
        downloader::ChunkedEntry entry{e == 0 ? "data/a.bin" : "data/b.bin", 0, data_offset, 0, {}};
        for (int c = 0; c < 3 && lengths[e][c] != 0; ++c) {
            entry.chunks.push_back(
                {entry.size, lengths[e][c], data_offset + entry.compressed_size, compressed[e][c], {}});
            entry.size += lengths[e][c];
            entry.compressed_size += compressed[e][c];
        }
        data_offset += entry.compressed_size;
        index.entries.push_back(entry);
    }
    index.archive_size = data_offset + 100;
    index.blocks = downloader::IndexedBlocks{"client.zip.blocks", 0, 4, {{}, {}}};
    return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const downloader::ChunkIndex signed_index = fixed_index();
    const std::size_t group = data[0] % 3;  // 2 is no group
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    downloader::ChunkIndex index = signed_index;
    if (group < index.blocks->groups.size()) {
        auto& stated = index.blocks->groups[group];
        stated.length = static_cast<std::uint32_t>(bytes.size());
        stated.digest = downloader::sha256_digest({data + 1, size - 1});
    }
    auto read = downloader::read_block_group(bytes, index, group);
    if (!read) return 0;
    if (group >= index.blocks->groups.size() || read->empty()) std::abort();
    if (downloader::write_block_group(*read) != bytes) std::abort();
    for (const auto& chunk : *read) {
        std::uint64_t end = 0;
        for (const auto& block : chunk) {
            if (block.offset != end || block.length == 0 || block.length > downloader::kMaxBlockLength)
                std::abort();
            end += block.length;
        }
    }
    // The same bytes are refused while the index states another digest for them.
    if (!bytes.empty() && downloader::read_block_group(bytes, signed_index, group)) std::abort();
    return 0;
}
