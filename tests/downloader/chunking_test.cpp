// Content-defined chunks, the chunk index and its strict reader, and the decoding of one chunk on its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "downloader/chunking/block_table.h"
#include "downloader/chunking/chunk_index.h"
#include "downloader/chunking/chunk_inflate.h"
#include "downloader/chunking/content_cutter.h"
#include "downloader/chunking/file_chunks.h"
#include "zip_fixture.h"

namespace downloader {
namespace {

// Only a view is returned, so the text must outlive every use of the span; callers may pass a
// temporary string only within the full expression that uses it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Cuts `data` fed in pieces of `piece` bytes.
std::vector<FileChunk> cut(std::string_view data, std::size_t piece = 1 << 20) {
    std::size_t at = 0;
    // The reader keeps its place in `at`, captured by reference. Once that reaches the end,
    // `count` is 0 and the empty span is the only sign of the end this reader gives. It never
    // returns an error itself. The subtraction can't wrap, since `at` grows by at most what is
    // left.
    auto read = [&]() -> runtime::Result<std::span<const std::uint8_t>> {
        const std::size_t count = std::min(piece, data.size() - at);
        auto out = bytes_of(data.substr(at, count));
        at += count;
        return out;
    };
    return cut_chunks(read).value();
}

// A multiset keeps repeated chunks, so its size equals the number of chunks cut; the edit test
// takes its reuse threshold from that size.
std::multiset<ChunkDigest> digests(const std::vector<FileChunk>& chunks) {
    std::multiset<ChunkDigest> out;
    for (const auto& chunk : chunks) out.insert(chunk.digest);
    return out;
}

using test_support::pack_bytes;

TEST(ContentCutter, ChunksStayWithinTheirBoundsAndCoverTheFile) {
    const std::string data = pack_bytes(6 << 20, 1);
    const auto chunks = cut(data);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Each chunk must start where the last one ended, which rules out gaps and overlaps; the
        // final sum against the data's size then shows that nothing is missing at the end.
        EXPECT_EQ(chunks[i].offset, offset);
        EXPECT_LE(chunks[i].length, kChunkMaxSize);
        // The last chunk is exempt from the minimum because it ends where the file does, however
        // few bytes remain.
        if (i + 1 < chunks.size()) {
            EXPECT_GT(chunks[i].length, kChunkMinSize);
        }
        offset += chunks[i].length;
    }
    EXPECT_EQ(offset, data.size());
    // Chunks seldom end before the normal size, and past it after about 2^kChunkLooseBits bytes more.
    constexpr std::uint64_t expected_mean = kChunkNormalSize + (std::uint64_t{1} << kChunkLooseBits);
    // The number of cuts depends on the content, so the count is only held between half and twice
    // what the expected mean gives.
    EXPECT_GT(chunks.size(), data.size() / expected_mean / 2);
    EXPECT_LT(chunks.size(), data.size() / expected_mean * 2);
}

TEST(ContentCutter, CutPointsDoNotDependOnHowTheBytesArrive) {
    const std::string data = pack_bytes(1 << 20, 2);
    // The default piece is 1 MiB. The sizes below shrink it down to one byte per read, so chunks
    // span many reads, and 7 and 100'003 make the reads end at odd places that don't line up with
    // powers of two.
    const auto whole = cut(data);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100'003}})
        EXPECT_EQ(cut(data, piece), whole) << piece;
}

TEST(ContentCutter, EditsMoveOnlyTheChunksAroundThem) {
    const std::string data = pack_bytes(8 << 20, 3);
    const auto before = digests(cut(data));
    struct Edit {
        const char* label;
        std::function<std::string(std::string)> apply;
        // Chunks of the new file that the old one lacks, at most.
        std::size_t new_chunks;
    };
    // Each edit takes its string by value, so the original data stays intact for the next case.
    // The bound for the overwrite comes from the minimum size: chunks other than the last are
    // longer than kChunkMinSize, so about 1 MiB / kChunkMinSize of them at most fit in the
    // replaced bytes.
    const Edit edits[] = {
        {"64 KiB inserted near the start",
         [](std::string d) { return d.insert(5000, std::string(65536, 'x')); }, 3},
        {"100 bytes deleted in the middle", [](std::string d) { return d.erase(4 << 20, 100); }, 2},
        {"1 MiB overwritten in the middle",
         [](std::string d) { return d.replace(3 << 20, 1 << 20, test_support::random_bytes(1 << 20, 99)); },
         (1 << 20) / kChunkMinSize},
        {"one byte appended", [](std::string d) { return d + "!"; }, 1},
    };
    for (const auto& edit : edits) {
        const auto after = cut(edit.apply(data));
        std::size_t fresh = 0;
        // `contains` asks only whether the old file has the digest at all, so a chunk that occurs
        // more often in the new file than in the old still counts as reused.
        for (const auto& chunk : after) fresh += before.contains(chunk.digest) ? 0 : 1;
        // The extra 2 leaves room for the cutter to need a little longer to fall back into step
        // with the old boundaries, which depends on the content around the edit.
        EXPECT_LE(fresh, edit.new_chunks + 2) << edit.label;
        // Reuse is measured against the old chunk count, so this also fails if the edited file is
        // cut into far fewer chunks, a case the limit on new chunks alone would let through.
        EXPECT_GE(after.size() - fresh, before.size() * 3 / 4) << edit.label;
    }
}

// After an insert the cutter finds the old boundaries again soon after the inserted bytes, wherever they land
// in a chunk: an update fetches the inserted bytes and about one chunk around them, not two or three.
TEST(ContentCutter, AnInsertCostsItsBytesAndAboutOneChunk) {
    const std::string data = test_support::random_bytes(16 << 20, 5);
    const auto old_chunks = cut(data);
    const auto before = digests(old_chunks);
    const std::uint64_t mean = data.size() / old_chunks.size();
    const std::string inserted = test_support::random_bytes(64 << 10, 77);
    std::uint64_t fresh = 0;
    std::uint64_t inserts = 0;
    // The odd step puts successive inserts at different places relative to chunk boundaries. Over
    // 16 MiB it gives 17 positions, from 100'000 to 16'100'048, and `inserts` counts them for the
    // budget below.
    for (std::size_t at = 100'000; at < data.size(); at += 1'000'003, ++inserts) {
        std::string edited = data;
        edited.insert(at, inserted);
        // Every insert is applied to a new copy of the original, so costs don't build on each
        // other. Lengths are summed rather than chunks, since what matters is the bytes an update
        // would fetch.
        for (const auto& chunk : cut(edited)) fresh += before.contains(chunk.digest) ? 0 : chunk.length;
    }
    // The budget is the 64 KiB inserted plus one and a half mean chunks, taken over all inserts
    // together: a single unlucky position may cost more as long as the others make up for it.
    EXPECT_LE(fresh, inserts * (inserted.size() + 3 * mean / 2)) << "per insert " << fresh / inserts;
}

// An index of two entries whose lengths add up, as the writer's callers make them.
ChunkIndex sample_index() {
    ChunkIndex index;
    index.archive_size = 1'000'000;
    std::uint64_t data_offset = 100;
    for (int e = 0; e < 2; ++e) {
        ChunkedEntry entry{"data/pack" + std::to_string(e) + ".bin", 0, data_offset, 0, {}};
        for (std::uint32_t c = 0; c < 3; ++c) {
            // The chunk's offsets are read from the entry's running totals, so it must be built
            // before those totals grow. For the first entry the compressed chunks start at 100,
            // 9'100 and 18'101, and the totals end at 60'003 bytes, 27'003 compressed.
            IndexedChunk chunk{
                entry.size, 20'000 + c, entry.data_offset + entry.compressed_size, 9'000 + c, {}};
            // Gives the six chunks the distinct values 0, 1, 2, 16, 17 and 18, so digests swapped
            // between chunks or entries would show up when the index is compared.
            chunk.digest[0] = static_cast<std::uint8_t>(e * 16 + c);
            entry.size += chunk.length;
            entry.compressed_size += chunk.compressed_length;
            entry.chunks.push_back(chunk);
        }
        entry.host = 3;
        // The mode goes in the upper 16 bits. In octal, 0100644 + 0111 is 0100755, so the two
        // entries carry different attributes and a mix-up of their records would be noticed.
        entry.external_attributes = static_cast<std::uint32_t>(0100644 + e * 0111) << 16;
        // Leaves 60 bytes between entries, so data need not be contiguous to be valid. The first
        // entry ends at 27'103, the second runs from 27'163 to 54'166, and the directory is placed
        // at 54'226.
        data_offset += entry.compressed_size + 60;
        index.entries.push_back(entry);
    }
    index.directory = IndexedDirectory{data_offset, 1};
    index.directory->modes =
        IndexedModes{3, 0100644u << 16, {{"orvik", 3, 0100755u << 16}, {"docs/readme.txt", 0, 0x21}}};
    // The directory must start after the last entry's data and still leave room for the end
    // record; 400 bytes does both and makes the archive 54'626 bytes.
    index.archive_size = data_offset + 400;
    return index;
}

// What the sample's modes take: flag, common pair, count, and the two exceptions.
constexpr std::size_t sample_modes_size = 1 + 5 + 4 + (2 + 5 + 5) + (2 + 15 + 5);

TEST(ChunkIndex, WhatTheWriterWritesReadsBackTheSame) {
    ChunkIndex index = sample_index();
    const std::string text = write_chunk_index(index);
    auto read = read_chunk_index(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, index);

    // A publisher with too many modes to list states none: a flag alone.
    index.directory->modes.reset();
    const std::string without_modes = write_chunk_index(index);
    // The modes take 44 bytes in the sample, of which only the flag byte stays, so the text
    // shrinks by 43.
    EXPECT_EQ(without_modes.size(), text.size() - sample_modes_size + 1);
    read = read_chunk_index(without_modes);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, index);

    // An index without what it states of the directory is the earlier version, which still reads.
    index.directory.reset();
    // The earlier version has no place for these fields. They must be zeroed here, or the index
    // read back would differ from the one written.
    for (auto& entry : index.entries) entry.host = 0, entry.external_attributes = 0;
    const std::string older = write_chunk_index(index);
    // Byte 8 is the low byte of the version, right after the 8-byte magic. The writer picks the
    // version from what the index holds.
    EXPECT_EQ(without_modes[8], 2);
    EXPECT_EQ(older[8], 1);
    // Gone are the directory's 8-byte offset, a 4-byte field, five bytes of host and attributes
    // for each of the two entries, and the 44 bytes of modes: 66 in all.
    EXPECT_EQ(older.size(), text.size() - 8 - 4 - 2 * 5 - sample_modes_size);
    read = read_chunk_index(older);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, index);
}

// Overwrites `width` bytes in place, lowest byte first, and never grows the text, so `at + width`
// must lie within it. Writing 64 * 1024 in 4 bytes gives 00 00 01 00.
void put_at(std::string& text, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) text[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// The sample written with its second exception renamed.
void with_exception_named(std::string& text, const std::string& name) {
    // The whole index is written anew, replacing what `text` held, so the name's length and the
    // stated total size stay right and the name itself is the only thing to refuse.
    ChunkIndex index = sample_index();
    index.directory->modes->exceptions[1].name = name;
    text = write_chunk_index(index);
}

TEST(ChunkIndex, TheReaderRefusesAnythingElse) {
    const std::string good = write_chunk_index(sample_index());
    // Offsets of the fields of the header and of the first entry ("data/pack0.bin") and its first chunk.
    constexpr std::size_t size_at = 36, archive_at = 44, entries_at = 52, chunks_at = 56;
    // An entry is a 2-byte name length, the name, three 8-byte fields and a 4-byte chunk count.
    // With the 14-byte name, 60 + 2 + 14 gives 76 for the entry's size. These offsets hold only
    // while the sample's names keep their length.
    constexpr std::size_t name_at = 60, entry_size_at = 76, data_at = 84, compressed_at = 92, count_at = 100;
    constexpr std::size_t chunk_at = 104;
    // Steps over the first entry's three 24-byte chunk records, then the second entry's name
    // length, name and size, which comes to 200.
    constexpr std::size_t second_data_at = chunk_at + 3 * 24 + 2 + 14 + 8;
    // The modes end the text when there is no block section, so these offsets are counted back
    // from the end: 44 bytes of modes, and before them the entries' host and attribute records and
    // the directory's own fields.
    const std::size_t modes_at = good.size() - sample_modes_size;
    const std::size_t directory_at = modes_at - 2 * 5 - 4 - 8;
    const std::size_t exception_count_at = modes_at + 1 + 5;
    const std::uint64_t archive_size = sample_index().archive_size;
    struct Case {
        const char* label;
        std::function<void(std::string&)> spoil;
    };
    // Most cases change one field and leave the rest valid. The values are chosen against the
    // sample: 27'004 is one more than the first entry's compressed sum, an archive of 50'000 bytes
    // ends before the data does at 54'166, and offset 9 in the name is the digit that turns
    // "data/pack0.bin" into the second entry's name.
    const Case cases[] = {
        {"another magic", [](std::string& t) { t[0] = 'X'; }},
        {"another version", [](std::string& t) { put_at(t, 8, 4, 4); }},
        // A version 3 index without its block section.
        {"the next version without its block flag", [](std::string& t) { put_at(t, 8, 3, 4); }},
        {"the earlier version with the directory's records", [](std::string& t) { put_at(t, 8, 1, 4); }},
        {"another minimum", [](std::string& t) { put_at(t, 12, kChunkMinSize / 2, 4); }},
        // An index written before the header stated the rule: 64 KiB where the normal size stands.
        {"another normal size", [](std::string& t) { put_at(t, 16, 64 * 1024, 4); }},
        {"another maximum", [](std::string& t) { put_at(t, 20, kChunkMaxSize * 2, 4); }},
        {"a stricter cut before the normal size",
         [](std::string& t) { put_at(t, 24, kChunkStrictBits + 1, 4); }},
        {"a looser cut from the normal size", [](std::string& t) { put_at(t, 28, kChunkLooseBits - 1, 4); }},
        {"another digest size", [](std::string& t) { put_at(t, 32, 32, 4); }},
        {"stated size not its size", [&](std::string& t) { put_at(t, size_at, good.size() + 1, 8); }},
        {"cut short", [](std::string& t) { t.resize(t.size() - 1); }},
        {"bytes left over", [](std::string& t) { t += '\0'; }},
        {"no entries", [](std::string& t) { put_at(t, entries_at, 0, 4); }},
        {"more entries than written", [](std::string& t) { put_at(t, entries_at, 3, 4); }},
        {"chunk count past the bound",
         [](std::string& t) { put_at(t, chunks_at, kMaxIndexedChunks + 1, 4); }},
        {"chunk count not the chunks", [](std::string& t) { put_at(t, chunks_at, 7, 4); }},
        {"empty name", [](std::string& t) { put_at(t, name_at, 0, 2); }},
        {"doubled name", [](std::string& t) { t[name_at + 2 + 9] = '1'; }},
        {"size not the sum of the chunks", [](std::string& t) { put_at(t, entry_size_at, 1, 8); }},
        {"compressed size not the sum", [](std::string& t) { put_at(t, compressed_at, 27'004, 8); }},
        {"entry with no chunks", [](std::string& t) { put_at(t, count_at, 0, 4); }},
        {"chunk of length 0", [](std::string& t) { put_at(t, chunk_at, 0, 4); }},
        {"chunk longer than the maximum", [](std::string& t) { put_at(t, chunk_at, kChunkMaxSize + 1, 4); }},
        {"compressed chunk of length 0", [](std::string& t) { put_at(t, chunk_at + 4, 0, 4); }},
        {"entries overlapping", [&](std::string& t) { put_at(t, second_data_at, 200, 8); }},
        {"entries out of order", [&](std::string& t) { put_at(t, data_at, 500'000, 8); }},
        {"data past the archive's end", [](std::string& t) { put_at(t, archive_at, 50'000, 8); }},
        {"directory before the last entry's data ends",
         [&](std::string& t) { put_at(t, directory_at, 30'000, 8); }},
        {"directory too far from the archive's end",
         [&](std::string& t) { put_at(t, archive_at, archive_size + kMaxIndexedDirectorySpan, 8); }},
        {"directory closer to the end than its end record",
         [&](std::string& t) { put_at(t, directory_at, archive_size - 21, 8); }},
        {"directory past the archive's end",
         [&](std::string& t) { put_at(t, directory_at, archive_size + 1, 8); }},
        {"directory records missing", [&](std::string& t) { t.resize(modes_at - 5); }},
        {"modes flag neither 0 nor 1", [&](std::string& t) { t[modes_at] = 2; }},
        {"modes flag without the modes", [&](std::string& t) { t.resize(modes_at + 1); }},
        // A table that lies about its own length.
        {"more exceptions than listed", [&](std::string& t) { put_at(t, exception_count_at, 3, 4); }},
        {"fewer exceptions than listed", [&](std::string& t) { put_at(t, exception_count_at, 1, 4); }},
        {"exceptions past the bound",
         [&](std::string& t) { put_at(t, exception_count_at, kMaxIndexedModeExceptions + 1, 4); }},
        {"an exception's name empty", [&](std::string& t) { put_at(t, exception_count_at + 4, 0, 2); }},
        {"an exception listed twice", [](std::string& t) { with_exception_named(t, "orvik"); }},
        {"an exception naming a covered entry",
         [](std::string& t) { with_exception_named(t, "data/pack1.bin"); }},
        {"more exceptions than the bound, each written",
         [](std::string& t) {
             ChunkIndex index = sample_index();
             auto& exceptions = index.directory->modes->exceptions;
             // Starts from the sample's two exceptions and stops at one more than the bound. The
             // number in each name keeps them distinct, so they don't break the rule against
             // listing an exception twice.
             for (std::uint32_t i = 0; exceptions.size() <= kMaxIndexedModeExceptions; ++i)
                 exceptions.push_back({"bin/tool" + std::to_string(i), 3, 0100755u << 16});
             t = write_chunk_index(index);
         }},
    };
    for (const auto& c : cases) {
        // Each case spoils its own copy, so no damage carries over to the next.
        std::string text = good;
        c.spoil(text);
        auto read = read_chunk_index(text);
        ASSERT_FALSE(read) << c.label;
        // The prefix shows that the index reader itself refused the text; the rest of the message
        // is free to change.
        EXPECT_TRUE(read.error().starts_with(kChunkIndexInvalid)) << c.label << ": " << read.error();
    }
}

// The sample with a block file of groups of four chunks: its six chunks make two groups, the second short.
ChunkIndex sample_index_with_blocks() {
    ChunkIndex index = sample_index();
    IndexedBlocks blocks{"client.zip.blocks", 0, 4, {}};
    for (std::uint32_t g = 0; g < 2; ++g) {
        // The offset is the running size before this group is added, so the groups lie back to
        // back: lengths 156 and 256, offsets 0 and 156, 412 bytes in all. Both lengths stay above
        // the floor of 14 bytes per chunk, which is 56 for the first group and 28 for the second.
        IndexedBlockGroup group{blocks.size, 4 * 14 + 100 * (g + 1), {}};
        // Marks the last of the digest's 32 bytes, so a reader that dropped the end of a digest
        // would not give an equal index.
        group.digest[31] = static_cast<std::uint8_t>(g + 1);
        blocks.size += group.length;
        blocks.groups.push_back(group);
    }
    index.blocks = blocks;
    return index;
}

TEST(ChunkIndex, TheBlockFileItNamesReadsBack) {
    const ChunkIndex index = sample_index_with_blocks();
    const std::string text = write_chunk_index(index);
    EXPECT_EQ(text[8], 3);
    auto read = read_chunk_index(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, index);
    // A group's record is 36 bytes, a 4-byte length and a 32-byte digest, with no room for an
    // offset. The reader has to work it out by adding up the lengths before it.
    EXPECT_EQ(read->blocks->groups[1].offset, index.blocks->groups[0].length);

    // Without a block file the index is the version before, which still reads; so does a version 3 index
    // whose flag states none.
    ChunkIndex without = index;
    without.blocks.reset();
    std::string older = write_chunk_index(without);
    EXPECT_EQ(older[8], 2);
    read = read_chunk_index(older);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, without);
    older[8] = 3;
    // The zero byte is the block flag saying there is no block file. It must be appended before
    // the size at 36 is restated, because that size counts it.
    older.push_back('\0');
    put_at(older, 36, older.size(), 8);
    read = read_chunk_index(older);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, without);
}

TEST(ChunkIndex, TheReaderRefusesABlockSectionThatLies) {
    struct Case {
        const char* label;
        std::function<void(ChunkIndex&)> spoil;
    };
    // The inner lambda copies the name, since the outer parameter is gone by the time the case
    // runs.
    const auto named = [](std::string name) { return [name](ChunkIndex& i) { i.blocks->file = name; }; };
    // The sample lists two groups for six chunks. With 2 chunks per group there should be three,
    // with 6 only one, so changing `group_chunks` alone makes the listed count wrong in either
    // direction.
    const Case cases[] = {
        {"a name with a slash", named("cdn/client.zip.blocks")},
        {"a name with a backslash", named("..\\client.zip.blocks")},
        {"the folder itself", named(".")},
        {"the folder above", named("..")},
        {"an empty name", named("")},
        {"a name with a control character", named("client.zip\n.blocks")},
        {"a name longer than the bound", named(std::string(kMaxBlockFileName + 1, 'b'))},
        {"no chunks per group", [](ChunkIndex& i) { i.blocks->group_chunks = 0; }},
        {"more chunks per group than the bound",
         [](ChunkIndex& i) { i.blocks->group_chunks = kMaxBlockGroupChunks + 1; }},
        // Groups of three make two groups of three, groups of two three groups.
        {"fewer groups than the chunks make", [](ChunkIndex& i) { i.blocks->group_chunks = 2; }},
        {"more groups than the chunks make", [](ChunkIndex& i) { i.blocks->group_chunks = 6; }},
        {"a group shorter than one block a chunk",
         [](ChunkIndex& i) { i.blocks->groups[1].length = 2 * 14 - 1; }},
        {"a group longer than its chunks' tables can be",
         [](ChunkIndex& i) {
             i.blocks->groups[1].length = static_cast<std::uint32_t>(max_block_group_size(2) + 1);
             // The file's size is restated to match the longer group, so the limit on a group's
             // length is what refuses it and not the rule that the groups add up.
             i.blocks->size = i.blocks->groups[0].length + i.blocks->groups[1].length;
         }},
        {"groups not adding up to the file's size", [](ChunkIndex& i) { i.blocks->size += 1; }},
    };
    for (const auto& c : cases) {
        ChunkIndex index = sample_index_with_blocks();
        c.spoil(index);
        // The spoiled index goes through the writer, which states the right total size for it, so
        // the lie in the block section is what the reader has to find.
        auto read = read_chunk_index(write_chunk_index(index));
        ASSERT_FALSE(read) << c.label;
        EXPECT_TRUE(read.error().starts_with(kChunkIndexInvalid)) << c.label << ": " << read.error();
    }

    const std::string good = write_chunk_index(sample_index_with_blocks());
    // Counted back from the end: a flag byte, a 2-byte name length, the 17 bytes of
    // "client.zip.blocks", 8 for the file's size, 4 for the chunks per group and two 36-byte group
    // records, 104 bytes together.
    const std::size_t flag_at = good.size() - (1 + 2 + 17 + 8 + 4 + 2 * 36);
    const struct {
        const char* label;
        std::function<void(std::string&)> spoil;
    } raw[] = {
        {"a block flag neither 0 nor 1", [&](std::string& t) { t[flag_at] = 2; }},
        {"the groups cut short", [](std::string& t) { t.resize(t.size() - 36); }},
        {"a name longer than what follows", [&](std::string& t) { put_at(t, flag_at + 1, 4000, 2); }},
    };
    for (const auto& c : raw) {
        std::string text = good;
        c.spoil(text);
        // Restates the total size after the damage. Otherwise the shortened text would already be
        // refused for its length, and the check on the groups would not be reached.
        put_at(text, 36, text.size(), 8);
        auto read = read_chunk_index(text);
        ASSERT_FALSE(read) << c.label;
        EXPECT_TRUE(read.error().starts_with(kChunkIndexInvalid)) << c.label << ": " << read.error();
    }
}

// Raw Deflate of `parts`, with a full flush after each but the last.
std::vector<std::string> deflate_parts(const std::vector<std::string>& parts) {
    z_stream stream{};
    // Negative window bits make zlib write raw Deflate without header or checksum. One stream
    // serves all the parts, so only the flush between them keeps a later part from referring back
    // to an earlier one.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Each part gets a single deflate call, so the buffer must hold all its output including
        // the flush; 1024 bytes over the input's size covers parts that don't compress.
        std::string compressed(parts[i].size() + 1024, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
        stream.avail_in = static_cast<uInt>(parts[i].size());
        stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
        stream.avail_out = static_cast<uInt>(compressed.size());
        // A full flush ends the output on a byte boundary and also forgets the window, which is
        // what lets the next part decode without the bytes before it. The last part is finished
        // instead, which marks the end of the stream.
        deflate(&stream, i + 1 == parts.size() ? Z_FINISH : Z_FULL_FLUSH);
        compressed.resize(compressed.size() - stream.avail_out);
        out.push_back(compressed);
    }
    deflateEnd(&stream);
    return out;
}

TEST(ChunkInflate, EachFlushedChunkDecodesOnItsOwnAndALieIsCaught) {
    const std::string repeated(40'000, 'a');
    // The second part repeats the first: without the full flush it would refer back into it.
    const std::vector<std::string> parts{repeated, repeated + "b", "tail"};
    const auto compressed = deflate_parts(parts);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::vector<std::uint8_t> out(parts[i].size());
        // The dictionary is empty, and the output buffer has exactly the length the chunk should
        // decode to; that size is how the expected length is passed.
        EXPECT_TRUE(inflate_chunk(bytes_of(compressed[i]), {}, out, chunk_digest(bytes_of(parts[i])))) << i;
        EXPECT_EQ(std::string(out.begin(), out.end()), parts[i]);
    }

    struct Lie {
        const char* label;
        std::string compressed;
        std::size_t length;
        std::string content;
    };
    // In the two length cases the digest belongs to the claimed length, 39'999 or 40'001 times
    // 'a', so the length is what's wrong. The 0xff bytes open with a reserved block type, which
    // Deflate doesn't allow. With two chunks in one span the first decodes correctly, and the
    // input left over must be what refuses it.
    const Lie lies[] = {
        {"another digest", compressed[0], parts[0].size(), std::string(parts[0].size(), 'b')},
        {"a length too short", compressed[0], parts[0].size() - 1, parts[0].substr(1)},
        {"a length too long", compressed[0], parts[0].size() + 1, parts[0] + "a"},
        {"garbage", std::string(100, '\xff'), 10, "0123456789"},
        {"the span cut short", compressed[1].substr(0, compressed[1].size() / 2), parts[1].size(), parts[1]},
        {"two chunks in one span", compressed[0] + compressed[1], parts[0].size(), parts[0]},
    };
    for (const auto& lie : lies) {
        std::vector<std::uint8_t> out(lie.length);
        auto inflated = inflate_chunk(bytes_of(lie.compressed), {}, out, chunk_digest(bytes_of(lie.content)));
        ASSERT_FALSE(inflated) << lie.label;
        EXPECT_TRUE(inflated.error().starts_with(kChunkInflateError)) << lie.label;
    }
}

// Blocks ended by sync flushes keep Deflate's window: each decodes from its bytes with the 32 KiB in front of
// it as dictionary, and not without them.
TEST(ChunkInflate, ASyncFlushedBlockDecodesWithTheBytesInFrontAsDictionary) {
    const std::string text = test_support::pack_bytes(200'000, 8);
    // The cuts cover different amounts of history: none, 8192 bytes (less than the window) and
    // more than 32 KiB. They also make a block of a single byte, from 40'000 to 40'001, and one of
    // 79'999 bytes, longer than the window itself.
    const std::vector<std::size_t> cuts{0, 8192, 40'000, 40'001, 120'000, text.size()};
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        std::string compressed(cuts[i + 1] - cuts[i] + 1024, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + cuts[i]));
        stream.avail_in = static_cast<uInt>(cuts[i + 1] - cuts[i]);
        stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
        stream.avail_out = static_cast<uInt>(compressed.size());
        // A sync flush ends on a byte boundary like a full flush but keeps the window, so later
        // blocks may refer to bytes before their start.
        deflate(&stream, i + 2 == cuts.size() ? Z_FINISH : Z_SYNC_FLUSH);
        compressed.resize(compressed.size() - stream.avail_out);
        blocks.push_back(compressed);
    }
    deflateEnd(&stream);
    const auto all = bytes_of(text);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::size_t start = cuts[i];
        const std::size_t length = cuts[i + 1] - start;
        // Takes the bytes right before the block, at most 32 KiB: nothing for the first, all 8192
        // for the second, and bytes 7'232 to 40'000 for the third.
        const auto dictionary = all.subspan(0, start).last(std::min(start, kInflateDictionarySize));
        std::vector<std::uint8_t> out(length);
        auto inflated =
            inflate_chunk(bytes_of(blocks[i]), dictionary, out, chunk_digest(all.subspan(start, length)));
        EXPECT_TRUE(inflated) << i << ": " << inflated.error();
        // The whole file in front gives the same: only the last 32 KiB count.
        EXPECT_TRUE(inflate_span(bytes_of(blocks[i]), all.subspan(0, start), out)) << i;
        // Two blocks after each other decode as one run.
        if (i + 1 < blocks.size()) {
            // Only the first block's dictionary is needed. What the second refers back to is
            // either in it or already decoded into `run`.
            std::vector<std::uint8_t> run(cuts[i + 2] - start);
            EXPECT_TRUE(inflate_span(bytes_of(blocks[i] + blocks[i + 1]), dictionary, run)) << i;
        }
        // The first block has no history to miss, and the one-byte block may hold no reference
        // back, so neither is sure to fail without a dictionary. That leaves the blocks starting
        // at 8192, 40'001 and 120'000.
        if (start == 0 || length < 4096) continue;
        // With nothing in front, a reference to before the block's start points too far back, and
        // inflating fails on its own without any digest.
        auto alone = inflate_span(bytes_of(blocks[i]), {}, out);
        ASSERT_FALSE(alone) << i;
        EXPECT_TRUE(alone.error().starts_with(kChunkInflateError)) << i;
        // Another dictionary gives other bytes, which the digest catches.
        const std::vector<std::uint8_t> wrong(dictionary.size(), 'x');
        // The wrong dictionary is as long as the right one, so every reference still lands inside
        // it and inflating runs through. Only the digest can tell, which is why this uses
        // inflate_chunk and not inflate_span.
        EXPECT_FALSE(inflate_chunk(bytes_of(blocks[i]), wrong, out, chunk_digest(all.subspan(start, length))))
            << i;
    }
}

}  // namespace
}  // namespace downloader
