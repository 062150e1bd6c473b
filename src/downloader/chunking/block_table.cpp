// Writing and strict reading of one group of the block file.
#include "downloader/chunking/block_table.h"

#include <algorithm>

#include "downloader/chunking/chunk_digest.h"

namespace downloader {
namespace {

// Turns per-chunk block tables into a group's bytes and back. The writer emits counts, lengths and
// digests; the reader first checks the bytes against the index, then walks the group's chunks in
// step with the tables, rebuilding offsets from running sums. Both number chunks across all
// entries, so a group is found by plain division. Integers go through small helpers that fix the
// byte order whatever the machine's own.
void put(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// Goes through unsigned char because plain char may be signed and would spread its sign bit. Bytes
// 0x00 0x80 give 32768. The caller makes sure that two bytes remain at `at`.
std::uint32_t take16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

std::unexpected<std::string> invalid(const std::string& why) {
    return runtime::fail(std::string(kBlockTableInvalid) + why);
}

}  // namespace

BlockDigest block_digest(std::span<const std::uint8_t> bytes) {
    const Sha256Digest whole = sha256_digest(bytes);
    BlockDigest digest{};
    std::copy_n(whole.begin(), digest.size(), digest.begin());
    return digest;
}

std::string write_block_group(const std::vector<ChunkBlocks>& chunks) {
    std::string out;
    for (const auto& blocks : chunks) {
        put(out, blocks.size(), 2);
        for (const auto& block : blocks) {
            put(out, block.length, 2);
            put(out, block.compressed_length, 2);
            out.append(reinterpret_cast<const char*>(block.digest.data()), block.digest.size());
        }
    }
    return out;
}

// With 256 chunks per group, chunk 600 falls in group 2. `group_chunks` must not be 0.
std::size_t block_group_of(const IndexedBlocks& blocks, std::size_t chunk_number) {
    return chunk_number / blocks.group_chunks;
}

// The pointers refer into `index`, which must outlive them and keep its entries and chunks
// unchanged.
std::vector<const IndexedChunk*> chunks_in_index_order(const ChunkIndex& index) {
    std::vector<const IndexedChunk*> chunks;
    for (const auto& entry : index.entries)
        for (const auto& chunk : entry.chunks) chunks.push_back(&chunk);
    return chunks;
}

runtime::Result<std::vector<ChunkBlocks>> read_block_group(std::string_view bytes, const ChunkIndex& index,
                                                           std::size_t group) {
    return read_block_group(bytes, index, group, chunks_in_index_order(index));
}

runtime::Result<std::vector<ChunkBlocks>> read_block_group(std::string_view bytes, const ChunkIndex& index,
                                                           std::size_t group,
                                                           std::span<const IndexedChunk* const> in_order) {
    if (!index.blocks) return invalid("the chunk index states no block file");
    const IndexedBlocks& blocks = *index.blocks;
    if (group >= blocks.groups.size()) return invalid("group " + std::to_string(group) + " does not exist");
    const IndexedBlockGroup& stated = blocks.groups[group];
    // The length is compared before the digest, so bytes of the wrong size are refused without
    // hashing them.
    if (bytes.size() != stated.length)
        return invalid("group " + std::to_string(group) + " is of another length");
    if (sha256_digest({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}) != stated.digest)
        return invalid("group " + std::to_string(group) + " is not the one the index vouches for");

    // The group's chunks: from the first one it describes, at most group_chunks of them.
    const std::size_t first = std::min(group * std::size_t{blocks.group_chunks}, in_order.size());
    // Both bounds are clamped to the list, as subspan does not check them. With 100 chunks per
    // group and 250 in all, group 2 takes the 50 from number 200 on.
    const auto chunks =
        in_order.subspan(first, std::min<std::size_t>(blocks.group_chunks, in_order.size() - first));
    if (chunks.empty()) return invalid("group " + std::to_string(group) + " describes no chunk");

    std::vector<ChunkBlocks> out(chunks.size());
    std::size_t at = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const IndexedChunk& chunk = *chunks[c];
        // `at` never passes the end of `bytes`, so this subtraction cannot wrap.
        if (bytes.size() - at < kChunkBlocksHeaderSize) return invalid("its tables are cut short");
        const std::uint32_t count = take16(bytes, at);
        at += kChunkBlocksHeaderSize;
        if (count == 0 || count > kMaxChunkBlocks) return invalid("a chunk has no blocks or too many");
        // One check covers every record the loop below reads. Records are 12 bytes, so 30
        // remaining bytes hold two of them and a count of 3 is refused. It also comes before the
        // resize.
        if ((bytes.size() - at) / kBlockRecordSize < count) return invalid("its tables are cut short");
        ChunkBlocks& chunk_blocks = out[c];
        chunk_blocks.resize(count);
        std::uint64_t offset = 0;
        std::uint64_t compressed = 0;
        for (auto& block : chunk_blocks) {
            block.length = take16(bytes, at);
            block.compressed_length = take16(bytes, at + 2);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), kBlockDigestSize,
                        block.digest.begin());
            at += kBlockRecordSize;
            // The compressed length needs no upper test, since a 16-bit field cannot exceed
            // kMaxCompressedBlock.
            if (block.length == 0 || block.length > kMaxBlockLength || block.compressed_length == 0)
                return invalid("a block has an impossible length");
            // Offsets are taken before the sums advance: lengths 32768, 32768 and 1000 give
            // offsets 0, 32768 and 65536, and a final sum of 66536.
            block.offset = static_cast<std::uint32_t>(offset);
            block.compressed_offset = static_cast<std::uint32_t>(compressed);
            offset += block.length;
            compressed += block.compressed_length;
            // Past the chunk already: the running sums stay within 32 bits.
            if (offset > chunk.length || compressed > chunk.compressed_length)
                return invalid("the blocks of a chunk are longer than the chunk");
        }
        // The loop refuses only sums that run past the chunk; sums that fall short are caught
        // here.
        if (offset != chunk.length) return invalid("the blocks of a chunk do not add up to its length");
        if (compressed != chunk.compressed_length)
            return invalid("the blocks of a chunk do not add up to its compressed length");
    }
    if (at != bytes.size()) return invalid("bytes follow its last chunk");
    return out;
}

}  // namespace downloader
