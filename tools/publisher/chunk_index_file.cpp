// Placing the chunks: each entry's data starts after its local header, its chunks follow one another.
#include "publisher/chunk_index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "downloader/archive/zip_directory.h"
#include "downloader/chunking/block_table.h"
#include "downloader/update/partial_plan.h"

namespace publisher {
namespace {

// The unexpected value converts to a Result of whichever type the caller returns, so both public
// functions share this prefix.
std::unexpected<std::string> failed(const std::string& why) {
    return runtime::fail(std::string(kChunkIndexFailed) + why);
}

// The modes of the regular entries outside `chunked`: the most common (host, attributes) pair and the entries
// recording another. None when a path is written twice (only the directory tells which write stays) or when
// there are more exceptions than an index lists.
std::optional<downloader::IndexedModes> uncovered_modes(
    const std::vector<downloader::ZipDirectoryEntry>& entries,
    const std::map<std::string, const ChunkedFile*>& chunked) {
    using Pair = std::pair<std::uint8_t, std::uint32_t>;
    // Holds install paths, not entry names, so two names that lead to the same path count as a
    // duplicate.
    std::set<std::string> paths;
    std::map<Pair, std::size_t> counts;
    std::vector<const downloader::ZipDirectoryEntry*> regular;
    for (const auto& entry : entries) {
        if (downloader::is_link_entry(entry)) continue;
        std::string path = downloader::entry_install_path(entry.name);
        if (path.empty()) continue;
        // Runs before the chunked test below, so a path shared by a chunked and an unchunked entry
        // is caught too.
        if (!paths.insert(std::move(path)).second) return std::nullopt;
        if (chunked.contains(entry.name)) continue;
        regular.push_back(&entry);
        ++counts[{entry.host, entry.external_attributes}];
    }
    downloader::IndexedModes modes;
    // On a tie the first pair in map order wins (lower host, then lower attributes), so the same
    // archive gives the same result each time.
    const auto common =
        std::ranges::max_element(counts, {}, &std::map<Pair, std::size_t>::value_type::second);
    // With no regular entry outside the chunked ones, counts is empty and modes keeps its
    // defaults.
    if (common != counts.end()) std::tie(modes.host, modes.external_attributes) = common->first;
    // A second pass is needed because the common pair is known only once all entries are counted.
    // Ten entries with one pair and two with another give two exceptions.
    for (const auto* entry : regular) {
        if (entry->host == modes.host && entry->external_attributes == modes.external_attributes) continue;
        // Tested before adding, so a list of exactly the maximum is still accepted.
        if (modes.exceptions.size() == downloader::kMaxIndexedModeExceptions) return std::nullopt;
        modes.exceptions.push_back({entry->name, entry->host, entry->external_attributes});
    }
    return modes;
}

}  // namespace

runtime::Result<downloader::ChunkIndex> index_archive_chunks(
    const std::filesystem::path& archive, const std::map<std::string, const ChunkedFile*>& chunked) {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed("cannot open " + archive.string());
    // Closes the descriptor on each of the early returns below as well as at the end.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) return failed("cannot read " + archive.string());
    auto directory = downloader::read_zip_directory(fd);
    if (!directory) return failed(directory.error());

    downloader::ChunkIndex index;
    index.archive_size = static_cast<std::uint64_t>(status.st_size);
    index.directory = downloader::IndexedDirectory{directory->location.offset, 0};
    for (const auto& entry : directory->entries) {
        // Counts the entries that uncovered_modes skips: links and names without an install path.
        if (downloader::is_link_entry(entry) || downloader::entry_install_path(entry.name).empty())
            ++index.directory->other_entries;
    }
    index.directory->modes = uncovered_modes(directory->entries, chunked);
    // A count below chunked.size() after the loop means that a file in the map was never met in
    // the archive.
    std::size_t found = 0;
    for (const auto& entry : directory->entries) {
        const auto item = chunked.find(entry.name);
        if (item == chunked.end()) continue;
        ++found;
        const ChunkedFile& file = *item->second;
        // Only the fixed part of the local header is read; it holds the lengths of the name and
        // extra field that follow. The data offset must come from here, as the extra field can
        // differ in length from the central directory's.
        std::string header(downloader::kZipLocalHeaderSize, '\0');
        if (auto read = downloader::read_archive_at(fd, entry.local_header_offset, header); !read)
            return failed(read.error());
        auto header_length = downloader::local_header_length(header);
        if (!header_length) return failed(header_length.error());
        downloader::ChunkedEntry indexed{entry.name,
                                         entry.size,
                                         entry.local_header_offset + *header_length,
                                         entry.compressed_size,
                                         {},
                                         entry.host,
                                         entry.external_attributes};
        // The loop below indexes both vectors with one counter, so their lengths must agree first.
        if (file.compressed_lengths.size() != file.chunks.size() || entry.size != file.size)
            return failed(entry.name + " was not written in its chunks");
        // Running offset inside the entry's data. With data at 1000 and compressed lengths 300 and
        // 200, the chunks start at 1000 and 1300, and the final 500 must equal the entry's
        // compressed size.
        std::uint64_t compressed = 0;
        for (std::size_t i = 0; i < file.chunks.size(); ++i) {
            indexed.chunks.push_back({file.chunks[i].offset, file.chunks[i].length,
                                      indexed.data_offset + compressed, file.compressed_lengths[i],
                                      file.chunks[i].digest});
            compressed += file.compressed_lengths[i];
        }
        if (compressed != entry.compressed_size)
            return failed("the compressed size of " + entry.name + " is not the sum of its chunks'");
        index.entries.push_back(std::move(indexed));
    }
    if (found != chunked.size()) return failed("a chunked file is missing from the archive");
    // Central directory order need not be file order. block_file_of walks the entries in this
    // sorted order, so it also fixes the order of the block groups.
    std::ranges::sort(index.entries, {}, &downloader::ChunkedEntry::data_offset);
    return index;
}

// Expects the index made from the same chunked map. index.blocks is set only at the end, so a
// failure leaves the index as it was.
runtime::Result<std::string> block_file_of(downloader::ChunkIndex& index,
                                           const std::map<std::string, const ChunkedFile*>& chunked,
                                           const std::string& file_name) {
    downloader::IndexedBlocks blocks{file_name, 0, kPublishedGroupChunks, {}};
    std::string out;
    std::vector<downloader::ChunkBlocks> group;
    const auto end_group = [&] {
        const std::string bytes = downloader::write_block_group(group);
        group.clear();
        // out.size() is the group's offset in the block file, so the record must be made before
        // its bytes are appended. The digest covers this group's bytes alone.
        blocks.groups.push_back(
            {out.size(), static_cast<std::uint32_t>(bytes.size()),
             downloader::sha256_digest({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})});
        out += bytes;
    };
    for (const auto& entry : index.entries) {
        const auto item = chunked.find(entry.name);
        // One block record per chunk is required, since groups identify chunks only by their
        // position in the sequence.
        if (item == chunked.end() || item->second->blocks.size() != entry.chunks.size())
            return failed("the blocks of " + entry.name + " were not recorded");
        for (const auto& chunk_blocks : item->second->blocks) {
            group.push_back(chunk_blocks);
            // Groups run across entry boundaries: if a group held 4 chunks, two entries of 3
            // chunks each would give groups of 4 and 2.
            if (group.size() == kPublishedGroupChunks) end_group();
        }
    }
    // Writes the last, shorter group; without the test, an exact multiple or an empty index would
    // add an empty one.
    if (!group.empty()) end_group();
    // Replaces the 0 given at construction, now that all groups are written.
    blocks.size = out.size();
    index.blocks = std::move(blocks);
    return out;
}

}  // namespace publisher
