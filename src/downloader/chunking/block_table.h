// The block file published beside the archive and the chunk index: every chunk's compressed bytes cut into
// blocks, each ended by a Deflate sync flush, so that one block is fetched and decoded on its own with the
// 32 KiB of the file in front of it as dictionary.
//
// Layout (little-endian): groups back to back, each describing the chunk index's groups of consecutive chunks
// (IndexedBlocks::group_chunks of them, in index order across all entries); per chunk, the number of its
// blocks (u16, 1 to kMaxChunkBlocks), then per block its length (u16, 1 to kMaxBlockLength), its compressed
// length (u16, 1 to kMaxCompressedBlock) and its digest. The blocks' lengths add up to the chunk's length,
// their compressed lengths to the chunk's compressed length. The index states each group's length and
// SHA-256, so a group is read only once its bytes are the ones the index vouches for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/chunking/chunk_index.h"
#include "runtime/result.h"

namespace downloader {

// The first 8 bytes of a block's SHA-256: a block is always decoded inside a chunk whose own digest, and then
// the whole file's, are checked too, so its digest only has to find the local block it matches.
inline constexpr std::size_t kBlockDigestSize = 8;
using BlockDigest = std::array<std::uint8_t, kBlockDigestSize>;

BlockDigest block_digest(std::span<const std::uint8_t> bytes);

inline constexpr std::uint32_t kMaxChunkBlocks = 256;
inline constexpr std::uint32_t kMaxBlockLength = 32 * 1024;
inline constexpr std::uint32_t kMaxCompressedBlock = 65535;
// A chunk's table: its block count, then per block two lengths and the digest.
inline constexpr std::size_t kChunkBlocksHeaderSize = 2;
inline constexpr std::size_t kBlockRecordSize = 2 + 2 + kBlockDigestSize;
// The most bytes a group of `chunks` chunks may take: below 800 KB for kMaxBlockGroupChunks.
constexpr std::uint64_t max_block_group_size(std::uint64_t chunks) {
    return chunks * (kChunkBlocksHeaderSize + kMaxChunkBlocks * kBlockRecordSize);
}
// The least: one block per chunk.
constexpr std::uint64_t min_block_group_size(std::uint64_t chunks) {
    return chunks * (kChunkBlocksHeaderSize + kBlockRecordSize);
}

struct IndexedBlock {
    // Within the chunk.
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    // Within the chunk's compressed bytes.
    std::uint32_t compressed_offset = 0;
    std::uint32_t compressed_length = 0;
    BlockDigest digest{};
    bool operator==(const IndexedBlock&) const = default;
};

// One chunk's blocks, in order.
using ChunkBlocks = std::vector<IndexedBlock>;

// A group's bytes for the chunks in `chunks`, in order. The offsets must be the running sums of the lengths
// (as the reader makes them); the writer stores lengths only.
std::string write_block_group(const std::vector<ChunkBlocks>& chunks);

inline constexpr std::string_view kBlockTableInvalid = "unusable block table: ";

// The blocks of the chunks of `group` (of index.blocks), read from that group's bytes. Fails with "unusable
// block table: " + why when the index states no block file or no such group, when `bytes` are not of the
// group's length or SHA-256, or when their tables are cut short, state no blocks or more than
// kMaxChunkBlocks, a length of 0 or past its bound, lengths that do not add up to the chunk's length or
// compressed length, or bytes left over.
runtime::Result<std::vector<ChunkBlocks>> read_block_group(std::string_view bytes, const ChunkIndex& index,
                                                           std::size_t group);

// Every chunk of `index` in index order across its entries, as the block file numbers them. A reader of many
// groups makes it once, so that finding one group's chunks does not walk the entries again each time.
std::vector<const IndexedChunk*> chunks_in_index_order(const ChunkIndex& index);

// The same read, with the group's chunks taken from `in_order` (chunks_in_index_order of `index`).
runtime::Result<std::vector<ChunkBlocks>> read_block_group(std::string_view bytes, const ChunkIndex& index,
                                                           std::size_t group,
                                                           std::span<const IndexedChunk* const> in_order);

// The group that describes the chunk `chunk_number`, counting chunks in index order across all entries.
std::size_t block_group_of(const IndexedBlocks& blocks, std::size_t chunk_number);

}  // namespace downloader
