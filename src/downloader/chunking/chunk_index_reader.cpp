// Strict reading of the chunk index.
#include <algorithm>
#include <set>
#include <string>

#include "downloader/chunking/block_table.h"
#include "downloader/chunking/chunk_index.h"
#include "downloader/chunking/content_cutter.h"

namespace downloader {
namespace {

// Turns the text of a chunk index into a ChunkIndex, or into an error at the first thing that does
// not fit. read_chunk_index checks the header, then hands one Cursor from section to section:
// entries with their chunks, then, depending on the version, directory records, modes and blocks.
// Nothing seeks, so the sections must be read in the order they were written. Counts are checked
// against the bytes left before a vector is sized by them, and one set of names, shared by the
// entries and the modes, catches duplicates.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Reads a little-endian number of `width` bytes, at most 8: the bytes 02 01 give 0x0102, or
    // 258. When too few bytes are left, it returns false and leaves both `value` and the position
    // as they were.
    bool take(std::uint64_t& value, int width) {
        // `at_` never passes the end of the text, so this subtraction cannot wrap; adding `width`
        // to `at_` instead would need its own overflow check.
        if (text_.size() - at_ < static_cast<std::size_t>(width)) return false;
        value = 0;
        for (int i = 0; i < width; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(text_[at_ + i])) << (8 * i);
        at_ += static_cast<std::size_t>(width);
        return true;
    }
    // `bytes` is a view into the text given to the cursor, not a copy, so callers copy whatever
    // has to outlive that text.
    bool take_bytes(std::size_t count, std::string_view& bytes) {
        if (text_.size() - at_ < count) return false;
        bytes = text_.substr(at_, count);
        at_ += count;
        return true;
    }
    std::size_t left() const { return text_.size() - at_; }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

std::unexpected<std::string> invalid(const std::string& why) {
    return runtime::fail(std::string(kChunkIndexInvalid) + why);
}

// Every per-chunk record: two lengths and the digest.
constexpr std::size_t chunk_record_size = 8 + kChunkDigestSize;
// Name length, size, data offset, compressed size and chunk count: 30 bytes. The name's own bytes
// are left out, so this is a lower bound, used to reject an impossible entry count early.
constexpr std::size_t entry_header_size = 2 + 8 + 8 + 8 + 4;
// A version 2 entry's host and external attributes.
constexpr std::size_t directory_record_size = 1 + 4;
// The least an entry of another mode takes: a name of one byte, host and attributes.
constexpr std::size_t exception_record_size = 2 + 1 + 1 + 4;
// The end of central directory record alone.
constexpr std::uint64_t min_end_records = 22;
// A group's length and SHA-256.
constexpr std::size_t block_group_record_size = 4 + std::tuple_size_v<Sha256Digest>;

// Reads one entry and its chunks, and takes its chunk count off `chunks_left`, the part of the
// header's total not yet claimed. Where the entry lies in the archive is checked by
// read_chunk_index afterwards.
runtime::Status read_entry(Cursor& cursor, ChunkedEntry& entry, std::uint64_t& chunks_left) {
    std::uint64_t name_length = 0;
    std::string_view name;
    if (!cursor.take(name_length, 2) || name_length == 0 || name_length > kMaxChunkIndexName ||
        !cursor.take_bytes(name_length, name)) {
        return invalid("an entry's name is missing, empty or too long");
    }
    entry.name = std::string(name);
    std::uint64_t count = 0;
    if (!cursor.take(entry.size, 8) || !cursor.take(entry.data_offset, 8) ||
        !cursor.take(entry.compressed_size, 8) || !cursor.take(count, 4)) {
        return invalid("the record of " + entry.name + " is cut short");
    }
    if (count == 0 || count > chunks_left) return invalid("the chunk count of " + entry.name + " is wrong");
    // Dividing the bytes left avoids multiplying a count taken from the input. Once this holds,
    // the resize is bounded by the text's real length and the reads in the loop below cannot run
    // short, which is why their results are not tested.
    if (cursor.left() / chunk_record_size < count)
        return invalid("the chunks of " + entry.name + " are cut short");
    chunks_left -= count;
    entry.chunks.resize(count);
    std::uint64_t offset = 0;
    std::uint64_t compressed = 0;
    for (auto& chunk : entry.chunks) {
        std::uint64_t length = 0;
        std::uint64_t compressed_length = 0;
        std::string_view digest;
        cursor.take(length, 4);
        cursor.take(compressed_length, 4);
        cursor.take_bytes(kChunkDigestSize, digest);
        // Lengths of zero are refused, so every chunk advances both running offsets and no two
        // chunks of an entry start at the same place.
        if (length == 0 || length > kChunkMaxSize || compressed_length == 0 ||
            compressed_length > kMaxCompressedChunk) {
            return invalid("a chunk of " + entry.name + " has an impossible length");
        }
        chunk.offset = offset;
        chunk.length = static_cast<std::uint32_t>(length);
        // Chunks lie back to back, so only lengths are stored and offsets are summed up. With
        // data_offset 1000 and compressed lengths 300 and 200, the chunks start at 1000 and 1300,
        // and compressed_size must be 500.
        chunk.compressed_offset = entry.data_offset + compressed;
        chunk.compressed_length = static_cast<std::uint32_t>(compressed_length);
        std::copy(digest.begin(), digest.end(), chunk.digest.begin());
        offset += length;
        compressed += compressed_length;
    }
    if (offset != entry.size) return invalid("the chunks of " + entry.name + " do not add up to its size");
    if (compressed != entry.compressed_size)
        return invalid("the compressed chunks of " + entry.name + " do not add up to its compressed size");
    return {};
}

// The modes of the regular entries the index does not cover, after the entries' own records; `names` holds
// the covered entries' names.
runtime::Status read_modes(Cursor& cursor, std::set<std::string_view>& names,
                           std::optional<IndexedModes>& modes) {
    std::uint64_t stated = 0;
    if (!cursor.take(stated, 1)) return invalid("its modes flag is missing");
    if (stated > 1) return invalid("its modes flag is neither 0 nor 1");
    // A flag of 0 leaves `modes` empty, which differs from modes that are present with no
    // exceptions.
    if (stated == 0) return {};
    std::uint64_t host = 0, attributes = 0, count = 0;
    if (!cursor.take(host, 1) || !cursor.take(attributes, 4) || !cursor.take(count, 4))
        return invalid("its common mode is cut short");
    if (count > kMaxIndexedModeExceptions) return invalid("too many entries of another mode");
    // Only a lower bound, since names may be longer than one byte. It limits the resize, but the
    // reads in the loop can still fail and are therefore tested.
    if (cursor.left() / exception_record_size < count)
        return invalid("its entries of another mode are cut short");
    modes.emplace(IndexedModes{static_cast<std::uint8_t>(host), static_cast<std::uint32_t>(attributes), {}});
    modes->exceptions.resize(count);
    for (auto& exception : modes->exceptions) {
        std::uint64_t name_length = 0;
        std::string_view name;
        if (!cursor.take(name_length, 2) || name_length == 0 || name_length > kMaxChunkIndexName ||
            !cursor.take_bytes(name_length, name)) {
            return invalid("the name of an entry of another mode is missing, empty or too long");
        }
        exception.name = std::string(name);
        // `host` and `attributes` are reused here; the common mode they held has already been
        // stored in `modes`.
        if (!cursor.take(host, 1) || !cursor.take(attributes, 4))
            return invalid("the mode of " + exception.name + " is cut short");
        exception.host = static_cast<std::uint8_t>(host);
        exception.external_attributes = static_cast<std::uint32_t>(attributes);
        // The name stays in `exception`, which the vector no longer moves.
        if (!names.insert(exception.name).second) return invalid(exception.name + " is listed twice");
    }
    return {};
}

// A plain file name beside the archive: nothing that leaves its folder or names it, no control characters.
bool is_plain_file_name(std::string_view name) {
    // Both separators are refused whatever the platform, so a name cannot mean a path on one
    // system and a plain file on another.
    if (name.empty() || name.size() > kMaxBlockFileName || name == "." || name == "..") return false;
    return std::ranges::none_of(name, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
    });
}

// The block section (version 3) after the modes; `chunk_count` is the index's number of chunks.
runtime::Status read_blocks(Cursor& cursor, std::uint64_t chunk_count, std::optional<IndexedBlocks>& blocks) {
    std::uint64_t stated = 0;
    if (!cursor.take(stated, 1)) return invalid("its block flag is missing");
    if (stated > 1) return invalid("its block flag is neither 0 nor 1");
    if (stated == 0) return {};
    std::uint64_t name_length = 0;
    std::string_view name;
    // The two-byte length is not limited here: take_bytes bounds it by the text, and
    // is_plain_file_name then refuses empty and overlong names.
    if (!cursor.take(name_length, 2) || !cursor.take_bytes(name_length, name))
        return invalid("the block file's name is cut short");
    if (!is_plain_file_name(name)) return invalid("the block file's name is not a plain file name");
    std::uint64_t size = 0, group_chunks = 0;
    if (!cursor.take(size, 8) || !cursor.take(group_chunks, 4))
        return invalid("the block file's record is cut short");
    // Zero must be refused before the division below.
    if (group_chunks == 0 || group_chunks > kMaxBlockGroupChunks)
        return invalid("its block groups are of an impossible size");
    // Rounds up, so a last, partly filled group counts too: 10 chunks in groups of 4 give (10 + 3)
    // / 4 = 3 groups, holding 4, 4 and 2 chunks.
    const std::uint64_t group_count = (chunk_count + group_chunks - 1) / group_chunks;
    if (cursor.left() / block_group_record_size < group_count)
        return invalid("its block groups are cut short");
    blocks.emplace(IndexedBlocks{std::string(name), size, static_cast<std::uint32_t>(group_chunks), {}});
    blocks->groups.resize(group_count);
    std::uint64_t offset = 0;
    std::uint64_t chunks_left = chunk_count;
    for (auto& group : blocks->groups) {
        std::uint64_t length = 0;
        std::string_view digest;
        cursor.take(length, 4);
        cursor.take_bytes(group.digest.size(), digest);
        // Every group is full except perhaps the last, so its chunk count is derived, not stored.
        // The allowed length range depends on that count.
        const std::uint64_t chunks = std::min(chunks_left, group_chunks);
        chunks_left -= chunks;
        if (length < min_block_group_size(chunks) || length > max_block_group_size(chunks))
            return invalid("a block group has an impossible length");
        group.offset = offset;
        group.length = static_cast<std::uint32_t>(length);
        std::copy(digest.begin(), digest.end(), group.digest.begin());
        offset += length;
    }
    if (offset != size) return invalid("its block groups do not add up to the block file's size");
    return {};
}

}  // namespace

// Header fields are checked before anything is allocated by them. A failure at any point returns
// only the error, never a partly filled index.
runtime::Result<ChunkIndex> read_chunk_index(std::string_view text) {
    if (text.size() > kMaxChunkIndexSize)
        return invalid("larger than " + std::to_string(kMaxChunkIndexSize) + " bytes");
    if (!text.starts_with(kChunkIndexMagic)) return invalid("not a chunk index");
    Cursor cursor(text.substr(kChunkIndexMagic.size()));
    std::uint64_t version = 0, minimum = 0, normal = 0, maximum = 0, strict_bits = 0, loose_bits = 0;
    std::uint64_t digest_size = 0, stated_size = 0, entry_count = 0, chunk_count = 0;
    ChunkIndex index;
    // The order and widths must match what write_chunk_index puts out.
    if (!cursor.take(version, 4) || !cursor.take(minimum, 4) || !cursor.take(normal, 4) ||
        !cursor.take(maximum, 4) || !cursor.take(strict_bits, 4) || !cursor.take(loose_bits, 4) ||
        !cursor.take(digest_size, 4) || !cursor.take(stated_size, 8) || !cursor.take(index.archive_size, 8) ||
        !cursor.take(entry_count, 4) || !cursor.take(chunk_count, 4)) {
        return invalid("its header is cut short");
    }
    if (version != kChunkIndexVersion && version != kChunkIndexVersionWithoutBlocks &&
        version != kChunkIndexVersionWithoutDirectory)
        return invalid("version " + std::to_string(version) + " is unknown");
    // Chunks cut by another rule would never match the ones this build cuts from local files.
    if (minimum != kChunkMinSize || normal != kChunkNormalSize || maximum != kChunkMaxSize ||
        strict_bits != kChunkStrictBits || loose_bits != kChunkLooseBits) {
        return invalid("cut with other chunk sizes or another cut rule");
    }
    if (digest_size != kChunkDigestSize) return invalid("its digests are of another size");
    // The stated size covers the whole text, magic included, so a truncated or extended index is
    // noticed before its entries are read.
    if (stated_size != text.size()) return invalid("its stated size is not its size");
    if (entry_count == 0 || entry_count > kMaxChunkIndexEntries || chunk_count > kMaxIndexedChunks)
        return invalid("too many or no entries or chunks");
    if (cursor.left() / entry_header_size < entry_count) return invalid("its entries are cut short");

    // Sized once and not resized afterwards: `names` holds views into these entries' strings, and
    // moving the entries could leave the views dangling.
    index.entries.resize(entry_count);
    std::uint64_t chunks_left = chunk_count;
    std::set<std::string_view> names;
    std::uint64_t previous_end = 0;
    for (auto& entry : index.entries) {
        if (auto read = read_entry(cursor, entry, chunks_left); !read) return runtime::fail(read.error());
        if (!names.insert(entry.name).second) return invalid(entry.name + " is listed twice");
        // Entries must come in the order of their data. A gap between two is allowed, an overlap
        // is not.
        if (entry.data_offset < previous_end) return invalid(entry.name + " overlaps the entry before it");
        // The first test keeps the subtraction from wrapping, and subtracting avoids a sum that
        // could overflow. For an archive of 1000 bytes and 200 compressed bytes, data_offset may
        // be at most 800. The sum for `previous_end` below is then in range as well.
        if (entry.compressed_size > index.archive_size ||
            entry.data_offset > index.archive_size - entry.compressed_size) {
            return invalid(entry.name + " lies past the archive's end");
        }
        previous_end = entry.data_offset + entry.compressed_size;
    }
    // read_entry already refuses to claim more chunks than the header states; this catches
    // claiming fewer.
    if (chunks_left != 0) return invalid("its chunk count is not the number of chunks");
    if (version != kChunkIndexVersionWithoutDirectory) {
        std::uint64_t directory_offset = 0;
        std::uint64_t other_entries = 0;
        // Checks room for all the entries' records at once, so the reads in the loop below need no
        // test of their own.
        if (!cursor.take(directory_offset, 8) || !cursor.take(other_entries, 4) ||
            cursor.left() / directory_record_size < entry_count)
            return invalid("its directory records are cut short");
        // The offset must be known to lie within the archive before it is subtracted. In an
        // archive of 1000 bytes it can be at most 978, leaving 22 for the end record.
        if (directory_offset < previous_end || directory_offset > index.archive_size ||
            index.archive_size - directory_offset < min_end_records ||
            index.archive_size - directory_offset > kMaxIndexedDirectorySpan) {
            return invalid("the directory it places lies elsewhere than after the data and near the end");
        }
        index.directory = IndexedDirectory{directory_offset, static_cast<std::uint32_t>(other_entries)};
        for (auto& entry : index.entries) {
            std::uint64_t host = 0;
            std::uint64_t attributes = 0;
            cursor.take(host, 1);
            cursor.take(attributes, 4);
            entry.host = static_cast<std::uint8_t>(host);
            entry.external_attributes = static_cast<std::uint32_t>(attributes);
        }
        // `names` still holds the covered entries, so an exception that repeats one of them is
        // refused too.
        if (auto read = read_modes(cursor, names, index.directory->modes); !read)
            return runtime::fail(read.error());
    }
    if (version == kChunkIndexVersion) {
        if (auto read = read_blocks(cursor, chunk_count, index.blocks); !read)
            return runtime::fail(read.error());
    }
    // Every version must use up the text exactly, so a section its version does not have is
    // refused here.
    if (cursor.left() != 0) return invalid("bytes follow its last entry");
    return index;
}

}  // namespace downloader
