// The block tables of the block file: what the writer writes reads back against the chunk index, and a
// group that lies about its blocks, or is not the one the index vouches for, is refused.
#include "downloader/chunking/block_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "downloader/chunking/chunk_index.h"

namespace downloader {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two entries of three and two chunks in groups of two: the second group holds the first entry's last chunk
// and the second entry's first, the third only the last chunk.
struct Fixture {
    ChunkIndex index;
    // Per group, per chunk, its blocks.
    std::vector<std::vector<ChunkBlocks>> tables;
    std::vector<std::string> groups;
};

// Cuts a chunk of `length` bytes, `compressed` of them compressed, into blocks of at most 8 KiB.
ChunkBlocks blocks_of(std::uint32_t length, std::uint32_t compressed, std::uint8_t tag) {
    ChunkBlocks blocks;
    const std::uint32_t count = (length + 8191) / 8192;
    std::uint32_t offset = 0, compressed_offset = 0;
    for (std::uint32_t b = 0; b < count; ++b) {
        const std::uint32_t block_length = b + 1 == count ? length - offset : 8192;
        const std::uint32_t block_compressed =
            b + 1 == count ? compressed - compressed_offset : compressed / count;
        IndexedBlock block{offset, block_length, compressed_offset, block_compressed, {}};
        block.digest = {tag, static_cast<std::uint8_t>(b)};
        blocks.push_back(block);
        offset += block_length;
        compressed_offset += block_compressed;
    }
    return blocks;
}

// Writes each group with `edit` applied to its tables, and signs what was written in the index.
Fixture make_fixture(const std::function<void(std::vector<std::vector<ChunkBlocks>>&)>& edit = {}) {
    Fixture f;
    const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> entries{
        {{20'000, 9'000}, {5'000, 5'005}, {70'000, 30'000}}, {{16'384, 1'000}, {1, 6}}};
    std::uint64_t data_offset = 0;
    std::vector<ChunkBlocks> all;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        ChunkedEntry entry{"data/pack" + std::to_string(e) + ".bin", 0, data_offset, 0, {}};
        for (const auto& [length, compressed] : entries[e]) {
            entry.chunks.push_back({entry.size, length, data_offset + entry.compressed_size, compressed, {}});
            entry.size += length;
            entry.compressed_size += compressed;
            all.push_back(blocks_of(length, compressed, static_cast<std::uint8_t>(all.size())));
        }
        data_offset += entry.compressed_size;
        f.index.entries.push_back(entry);
    }
    f.index.archive_size = data_offset + 100;
    f.tables = {{all[0], all[1]}, {all[2], all[3]}, {all[4]}};
    if (edit) edit(f.tables);
    IndexedBlocks blocks{"client.zip.blocks", 0, 2, {}};
    for (const auto& table : f.tables) {
        f.groups.push_back(write_block_group(table));
        blocks.groups.push_back({blocks.size, static_cast<std::uint32_t>(f.groups.back().size()),
                                 sha256_digest(bytes_of(f.groups.back()))});
        blocks.size += f.groups.back().size();
    }
    f.index.blocks = blocks;
    return f;
}

TEST(BlockTable, EachGroupReadsBackWithItsChunksAcrossEntries) {
    const Fixture f = make_fixture();
    for (std::size_t g = 0; g < f.groups.size(); ++g) {
        auto read = read_block_group(f.groups[g], f.index, g);
        ASSERT_TRUE(read) << g << ": " << read.error();
        EXPECT_EQ(*read, f.tables[g]) << g;
    }
    // Chunks in index order across the entries: the fourth chunk is the second entry's first.
    const struct {
        std::size_t chunk;
        std::size_t group;
    } places[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}};
    for (const auto& place : places) EXPECT_EQ(block_group_of(*f.index.blocks, place.chunk), place.group);
}

TEST(BlockTable, TheReaderRefusesAGroupThatLies) {
    using Tables = std::vector<std::vector<ChunkBlocks>>;
    struct Case {
        const char* label;
        // Edits the second group's tables before they are written and signed.
        std::function<void(Tables&)> edit;
    };
    const auto with_block = [](std::function<void(IndexedBlock&)> change) {
        return [change](Tables& t) { change(t[1][0][1]); };
    };
    const Case cases[] = {
        {"a chunk without blocks", [](Tables& t) { t[1][0].clear(); }},
        {"a chunk with more blocks than the bound",
         [](Tables& t) {
             ChunkBlocks many(kMaxChunkBlocks + 1, IndexedBlock{0, 1, 0, 1, {}});
             t[1][0] = many;
         }},
        {"a block of length 0", with_block([](IndexedBlock& b) { b.length = 0; })},
        {"a block longer than the bound",
         with_block([](IndexedBlock& b) { b.length = kMaxBlockLength + 1; })},
        {"a block of compressed length 0", with_block([](IndexedBlock& b) { b.compressed_length = 0; })},
        {"lengths short of the chunk's", with_block([](IndexedBlock& b) { b.length -= 1; })},
        {"lengths past the chunk's", with_block([](IndexedBlock& b) { b.length += 1; })},
        {"compressed lengths short of the chunk's",
         with_block([](IndexedBlock& b) { b.compressed_length -= 1; })},
        {"compressed lengths past the chunk's",
         with_block([](IndexedBlock& b) { b.compressed_length += 1; })},
        {"a chunk's table missing", [](Tables& t) { t[1].pop_back(); }},
        {"a chunk's table more", [](Tables& t) { t[1].push_back(t[1][1]); }},
    };
    for (const auto& c : cases) {
        const Fixture f = make_fixture(c.edit);
        auto read = read_block_group(f.groups[1], f.index, 1);
        ASSERT_FALSE(read) << c.label;
        EXPECT_TRUE(read.error().starts_with(kBlockTableInvalid)) << c.label << ": " << read.error();
        // The other groups still read.
        EXPECT_TRUE(read_block_group(f.groups[0], f.index, 0)) << c.label;
    }

    // Bytes other than the ones the index signs, or asked of a group that is not there.
    const Fixture f = make_fixture();
    ChunkIndex without = f.index;
    without.blocks.reset();
    std::string flipped = f.groups[1];
    flipped[5] ^= 1;
    const struct {
        const char* label;
        std::string bytes;
        const ChunkIndex* index;
        std::size_t group;
    } wrong[] = {
        {"another group's bytes", f.groups[0], &f.index, 1},
        {"a byte changed", flipped, &f.index, 1},
        {"a byte more", f.groups[1] + '\0', &f.index, 1},
        {"a group past the last", f.groups[2], &f.index, 3},
        {"an index without a block file", f.groups[1], &without, 1},
    };
    for (const auto& c : wrong) {
        auto read = read_block_group(c.bytes, *c.index, c.group);
        ASSERT_FALSE(read) << c.label;
        EXPECT_TRUE(read.error().starts_with(kBlockTableInvalid)) << c.label << ": " << read.error();
    }
}

}  // namespace
}  // namespace downloader
