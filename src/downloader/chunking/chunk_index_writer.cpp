// Writing the chunk index.
#include <string>

#include "downloader/chunking/chunk_index.h"
#include "downloader/chunking/content_cutter.h"

namespace downloader {
namespace {

// Serializes a ChunkIndex into the byte layout that read_chunk_index takes apart. Everything goes
// through put, which appends the low `width` bytes of a number, lowest first, or is appended as
// raw name and digest bytes. The version is chosen from the optional parts present, and it fixes
// which sections follow the entries. Nothing is validated here; the reader's limits apply when the
// text is read back.
void put(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

}  // namespace

std::string write_chunk_index(const ChunkIndex& index) {
    std::string out(kChunkIndexMagic);
    std::size_t chunk_count = 0;
    for (const auto& entry : index.entries) chunk_count += entry.chunks.size();
    // The reader expects a directory section in front of the blocks, so blocks without a directory
    // are not written.
    const bool with_blocks = index.directory && index.blocks;
    put(out,
        with_blocks       ? kChunkIndexVersion
        : index.directory ? kChunkIndexVersionWithoutBlocks
                          : kChunkIndexVersionWithoutDirectory,
        4);
    put(out, kChunkMinSize, 4);
    put(out, kChunkNormalSize, 4);
    put(out, kChunkMaxSize, 4);
    put(out, kChunkStrictBits, 4);
    put(out, kChunkLooseBits, 4);
    put(out, kChunkDigestSize, 4);
    // The total is not known yet: eight zero bytes hold its place until the end.
    const std::size_t size_at = out.size();
    put(out, 0, 8);
    put(out, index.archive_size, 8);
    put(out, index.entries.size(), 4);
    put(out, chunk_count, 4);
    for (const auto& entry : index.entries) {
        put(out, entry.name.size(), 2);
        out += entry.name;
        put(out, entry.size, 8);
        put(out, entry.data_offset, 8);
        put(out, entry.compressed_size, 8);
        put(out, entry.chunks.size(), 4);
        for (const auto& chunk : entry.chunks) {
            put(out, chunk.length, 4);
            put(out, chunk.compressed_length, 4);
            out.append(reinterpret_cast<const char*>(chunk.digest.data()), chunk.digest.size());
        }
    }
    if (index.directory) {
        put(out, index.directory->offset, 8);
        put(out, index.directory->other_entries, 4);
        // A second pass over the entries, because these records follow all the entries' chunks
        // instead of sitting inside each entry.
        for (const auto& entry : index.entries) {
            put(out, entry.host, 1);
            put(out, entry.external_attributes, 4);
        }
        const auto& modes = index.directory->modes;
        put(out, modes ? 1 : 0, 1);
        if (modes) {
            put(out, modes->host, 1);
            put(out, modes->external_attributes, 4);
            put(out, modes->exceptions.size(), 4);
            for (const auto& exception : modes->exceptions) {
                put(out, exception.name.size(), 2);
                out += exception.name;
                put(out, exception.host, 1);
                put(out, exception.external_attributes, 4);
            }
        }
    }
    if (with_blocks) {
        const auto& blocks = *index.blocks;
        // The flag is always 1 here, since an index without blocks gets a lower version that has
        // no block flag.
        put(out, 1, 1);
        put(out, blocks.file.size(), 2);
        out += blocks.file;
        put(out, blocks.size, 8);
        put(out, blocks.group_chunks, 4);
        for (const auto& group : blocks.groups) {
            put(out, group.length, 4);
            out.append(reinterpret_cast<const char*>(group.digest.data()), group.digest.size());
        }
    }
    std::string size;
    put(size, out.size(), 8);
    // Replaces eight bytes with eight, so the length just measured stays true.
    out.replace(size_at, 8, size);
    return out;
}

}  // namespace downloader
