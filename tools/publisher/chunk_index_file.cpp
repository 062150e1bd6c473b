// Placing the chunks: each entry's data starts after its local header, its chunks follow one another.
#include "publisher/chunk_index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "downloader/archive/zip_directory.h"
#include "downloader/update/partial_plan.h"

namespace publisher {
namespace {

std::unexpected<std::string> failed(const std::string& why) {
    return runtime::fail(std::string(kChunkIndexFailed) + why);
}

}  // namespace

runtime::Result<downloader::ChunkIndex> index_archive_chunks(
    const std::filesystem::path& archive, const std::map<std::string, const ChunkedFile*>& chunked) {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed("cannot open " + archive.string());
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
        if (downloader::is_link_entry(entry) || downloader::entry_install_path(entry.name).empty())
            ++index.directory->other_entries;
    }
    std::size_t found = 0;
    for (const auto& entry : directory->entries) {
        const auto item = chunked.find(entry.name);
        if (item == chunked.end()) continue;
        ++found;
        const ChunkedFile& file = *item->second;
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
        if (file.compressed_lengths.size() != file.chunks.size() || entry.size != file.size)
            return failed(entry.name + " was not written in its chunks");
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
    std::ranges::sort(index.entries, {}, &downloader::ChunkedEntry::data_offset);
    return index;
}

}  // namespace publisher
