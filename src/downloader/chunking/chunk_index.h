// The chunk index published beside the client archive: for each chunked entry, where each chunk's bytes lie
// in the file and where its compressed bytes lie in the archive, and the chunk's digest.
//
// Layout (little-endian): the magic "QVCHUNKS", version (u32), the chunk sizes and the cut rule it was cut
// with (minimum, normal size, maximum, and the zero bits a cut needs before and from the normal size; u32
// each), the digest size (u32), the index's own size (u64), the archive's size (u64),
// the number of entries (u32) and of chunks (u32); then per entry, in archive order: the name's length
// (u16) and name, the file's size (u64), the offset of its compressed data in the archive (u64), the
// compressed size (u64), the number of chunks (u32), and per chunk its length (u32), its compressed length
// (u32) and its digest. Offsets are the running sums of the lengths: chunks follow each other without gap
// or overlap in the file and in the entry's compressed data.
//
// Version 2 adds, after the last entry, what an update needs of the archive's central directory for the
// files the index covers, so that one rebuilt from local chunks alone needs no byte of the archive: the
// offset of the directory (u64; the directory and the end records run from there to the archive's end), the
// number of the directory's entries that are not regular files (u32: links, folders), then per entry, in
// the same order, its "version made by" host (u8) and external attributes (u32); then the modes of the
// directory's other regular entries: a flag (u8, 1 when stated, 0 when not, which leaves the directory to be
// read for them), and when stated the host (u8) and external attributes (u32) most of them record, the number
// of entries recording another pair (u32, at most kMaxIndexedModeExceptions), and per such entry, in the
// directory's order, its name's length (u16) and name, its host (u8) and external attributes (u32).
// Version 3 adds, after all of version 2, the block section: a flag (u8, 1 when the publication has a block
// file, 0 when not); when present the block file's name (u16 length and name: a plain file name beside the
// archive), its size (u64), the chunks per group (u32), and per group -- runs of that many consecutive chunks
// in index order across all entries, the last one shorter -- the group's length in the block file (u32) and
// the SHA-256 of those bytes. The lengths add up to the block file's size. A version 3 chunk is a run of
// blocks ended by sync flushes, which keep Deflate's window, and may end with one itself: it decodes with the
// 32 KiB of the file in front of it as dictionary (a chunk ended by a full flush, as every one of versions 1
// and 2 is, decodes the same with or without). See block_table.h for the block file.
// Version 1 and 2 indexes, without these, still read. An index written before the header stated the cut rule
// has 64 KiB where the normal size stands, and is refused as cut by another rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/chunking/chunk_digest.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view kChunkIndexMagic = "QVCHUNKS";
inline constexpr std::uint32_t kChunkIndexVersion = 3;
inline constexpr std::uint32_t kChunkIndexVersionWithoutBlocks = 2;
inline constexpr std::uint32_t kChunkIndexVersionWithoutDirectory = 1;
// The most bytes from the central directory's start to the archive's end an index may state: a directory
// fetched by range is held in memory.
inline constexpr std::uint64_t kMaxIndexedDirectorySpan = (std::uint64_t{64} << 20) + 0x20000;
// Bounds on what a reader takes: the index of a client of several hundred gigabytes stays below them.
inline constexpr std::uint64_t kMaxChunkIndexSize = 64ull * 1024 * 1024;
inline constexpr std::uint32_t kMaxChunkIndexEntries = 1u << 20;
inline constexpr std::uint32_t kMaxIndexedChunks = 2'000'000;
inline constexpr std::uint32_t kMaxChunkIndexName = 4096;
// The most entries whose mode differs from the common one an index lists; a publication with more states no
// modes at all.
inline constexpr std::uint32_t kMaxIndexedModeExceptions = 4096;
// A chunk's Deflate bytes: stored blocks at worst, plus the flush marker and the final block.
inline constexpr std::uint32_t kMaxCompressedChunk = 256 * 1024 + 1024;
// The most chunks a group of the block file describes, and the most bytes of a block file's name.
inline constexpr std::uint32_t kMaxBlockGroupChunks = 256;
inline constexpr std::uint32_t kMaxBlockFileName = 255;

struct IndexedChunk {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    // Absolute offset in the archive.
    std::uint64_t compressed_offset = 0;
    std::uint32_t compressed_length = 0;
    ChunkDigest digest{};
    bool operator==(const IndexedChunk&) const = default;
};

struct ChunkedEntry {
    // The entry's name as the archive's directory stores it.
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t compressed_size = 0;
    std::vector<IndexedChunk> chunks;
    // From the entry's directory record (version 2; 0 in a version 1 index).
    std::uint8_t host = 0;
    std::uint32_t external_attributes = 0;
    bool operator==(const ChunkedEntry&) const = default;
};

// A regular entry the index does not cover whose mode is not the common one.
struct IndexedMode {
    std::string name;
    std::uint8_t host = 0;
    std::uint32_t external_attributes = 0;
    bool operator==(const IndexedMode&) const = default;
};

// The modes of the directory's regular entries the index does not cover: every one records `host` and
// `external_attributes` but the `exceptions`.
struct IndexedModes {
    std::uint8_t host = 0;
    std::uint32_t external_attributes = 0;
    // In directory order; no name twice, none of an entry the index covers.
    std::vector<IndexedMode> exceptions;
    bool operator==(const IndexedModes&) const = default;
};

struct IndexedDirectory {
    // Where the directory starts: after every entry's data, its end records within kMaxIndexedDirectorySpan
    // of the archive's end.
    std::uint64_t offset = 0;
    // Entries that are no regular file: while there are none, an update whose changed files the index
    // covers has nothing else to take from the archive.
    std::uint32_t other_entries = 0;
    // Absent when the publisher had too many exceptions to list: the directory then tells the modes.
    std::optional<IndexedModes> modes;
    bool operator==(const IndexedDirectory&) const = default;
};

// One group of the block file: where its bytes lie there and their SHA-256.
struct IndexedBlockGroup {
    // The running sum of the lengths before it (made by the reader; the writer stores lengths only).
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    Sha256Digest digest{};
    bool operator==(const IndexedBlockGroup&) const = default;
};

// The block file beside the archive (version 3).
struct IndexedBlocks {
    // A plain file name in the archive's folder: no '/', no '\\', not "." or "..", no control characters.
    std::string file;
    std::uint64_t size = 0;
    // Chunks a group describes, 1 to kMaxBlockGroupChunks; the last group may describe fewer.
    std::uint32_t group_chunks = 0;
    std::vector<IndexedBlockGroup> groups;
    bool operator==(const IndexedBlocks&) const = default;
};

struct ChunkIndex {
    std::uint64_t archive_size = 0;
    // In archive order.
    std::vector<ChunkedEntry> entries;
    // What the index states of the central directory (version 2); an index without it is written as
    // version 1.
    std::optional<IndexedDirectory> directory;
    // The block file (version 3, which needs `directory` too); an index without it is written as version 2.
    std::optional<IndexedBlocks> blocks;
    bool operator==(const ChunkIndex&) const = default;
};

// The index's bytes. The offsets of `index` must be the running sums of the lengths (as the reader makes
// them); the writer stores lengths only.
std::string write_chunk_index(const ChunkIndex& index);

inline constexpr std::string_view kChunkIndexInvalid = "unusable chunk index: ";

// Reads an index strictly: fails with "unusable chunk index: " + why for anything other than exactly what
// write_chunk_index makes with this build's chunk sizes and cut rule: another magic, a version other than 1,
// 2 and 3, other chunk sizes, cut rule or digest size, a stated size other than the text's, counts past the
// bounds above or other than those found, empty or doubled names, chunk lengths of 0 or past the maximum,
// lengths that do not add up to the entry's sizes, entries out of order or overlapping, compressed data past
// the archive's end, a directory (version 2) that starts before the last entry's data ends or ends further
// than kMaxIndexedDirectorySpan from the archive's end or closer than its end record, a modes flag other than
// 0 and 1, more than kMaxIndexedModeExceptions exceptions, an exception's name empty, too long, listed twice
// or that of a covered entry, a block flag (version 3) other than 0 and 1, a block file name that is no plain
// file name, a group size outside 1 to kMaxBlockGroupChunks, fewer or more groups than the chunks make, a
// group's length below or above what its chunks' tables can take, group lengths that do not add up to the
// block file's size, or bytes left over.
runtime::Result<ChunkIndex> read_chunk_index(std::string_view text);

}  // namespace downloader
