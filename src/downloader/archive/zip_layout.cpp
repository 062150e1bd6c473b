// Each entry's local header read with pread, and the data extents checked against each other.
#include "downloader/archive/zip_layout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "downloader/archive/zip_directory.h"

namespace downloader {
namespace {

// Walks the central directory's records and turns each into a layout entry, reading its local
// header at the stated offset to learn where the data starts and ends. Every extent must finish at
// or before the directory's own start. Once all entries are gathered, they are ordered by offset
// through pointers and neighbours are compared for overlap. The first failure ends the whole read,
// so a caller gets either a complete layout or a description.
runtime::Status read_exactly(int fd, std::uint64_t offset, void* out, std::size_t size) {
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return runtime::fail(std::generic_category().message(errno));
        }
        if (got == 0) return runtime::fail("unexpected end of archive");
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return {};
}

std::string quoted(const std::string& name) {
    std::string shown;
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return "`" + shown + "`";
}

}  // namespace

runtime::Result<std::vector<ZipLayoutEntry>> read_zip_layout(int fd) {
    auto directory = read_zip_directory(fd);
    if (!directory) return runtime::fail(directory.error());
    const std::uint64_t directory_offset = directory->location.offset;

    std::vector<ZipLayoutEntry> entries;
    entries.reserve(directory->entries.size());
    for (auto& record : directory->entries) {
        // Taken before `record.name` is moved out below, while the record is still whole.
        std::string raw_name = record.stored_name();
        ZipLayoutEntry entry{std::move(record.name), std::move(raw_name), record.local_header_offset,
                             record.compressed_size, 0};
        // Where the entry's data ends: its local header says how long its own name and extra field are.
        char header[kZipLocalHeaderSize];
        // The order matters: the first test keeps the unsigned subtraction in the second from
        // wrapping around.
        if (entry.local_header_offset > directory_offset ||
            directory_offset - entry.local_header_offset < kZipLocalHeaderSize) {
            return runtime::fail("entry " + quoted(entry.raw_name) + " lies beyond the end of the archive");
        }
        if (auto read = read_exactly(fd, entry.local_header_offset, header, sizeof header); !read) {
            return runtime::fail(read.error());
        }
        auto header_length = local_header_length(std::string_view(header, sizeof header));
        if (!header_length) return runtime::fail("entry " + quoted(entry.raw_name) + " has no local header");
        const std::uint64_t data_start = entry.local_header_offset + *header_length;
        // Compared by subtraction so that a huge stated size cannot overflow a sum. With the
        // directory at 1000 and data starting at 940, a size of 60 passes and 61 is refused.
        if (data_start > directory_offset || directory_offset - data_start < entry.compressed_size) {
            return runtime::fail("entry " + quoted(entry.raw_name) + " lies beyond the end of the archive");
        }
        entry.data_end = data_start + entry.compressed_size;
        entries.push_back(std::move(entry));
    }
    directory->entries.clear();

    // Sorting pointers leaves `entries` in directory order for the caller; `entries` must not grow
    // while they are in use.
    std::vector<const ZipLayoutEntry*> by_offset;
    by_offset.reserve(entries.size());
    for (const auto& entry : entries) by_offset.push_back(&entry);
    std::ranges::sort(by_offset, {}, [](const ZipLayoutEntry* entry) { return entry->local_header_offset; });
    // Neighbours are enough: if each extent ends by the next one's start, no later one can reach
    // back. Extents that merely touch are allowed.
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
        if (by_offset[i]->local_header_offset < by_offset[i - 1]->data_end) {
            return runtime::fail("entries " + quoted(by_offset[i - 1]->raw_name) + " and " +
                                 quoted(by_offset[i]->raw_name) + " overlap");
        }
    }
    return entries;
}

}  // namespace downloader
