// The published archive's layout through the launcher's directory reader, with each entry's span.
#include "publisher/archive_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace publisher {
namespace {

constexpr std::string_view cannot_read = "Cannot read the central directory of ";

}  // namespace

runtime::Result<ArchiveLayout> read_archive_layout(const std::filesystem::path& archive) {
    const auto failed = [&](const std::string& reason) {
        return runtime::fail(std::string(cannot_read) + archive.string() + ": " + reason);
    };
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed("cannot open the file");
    auto directory = downloader::read_zip_directory(fd);
    const off_t end = directory ? ::lseek(fd, 0, SEEK_END) : 0;
    ::close(fd);
    if (!directory) return failed(directory.error());
    if (end < 0) return failed("read failed");
    // Each entry reaches to the next local header in file order; the last one to the central directory.
    auto spans = downloader::entry_spans(directory->entries, directory->location.offset);
    if (!spans) return failed(spans.error());

    ArchiveLayout layout;
    layout.archive_size = static_cast<std::uint64_t>(end);
    layout.directory_offset = directory->location.offset;
    layout.entries.reserve(directory->entries.size());
    for (std::size_t i = 0; i < directory->entries.size(); ++i) {
        auto& entry = directory->entries[i];
        layout.entries.push_back(ArchiveEntryRecord{std::move(entry.name), entry.crc, entry.size,
                                                    entry.external_attributes, (*spans)[i].offset,
                                                    (*spans)[i].length});
    }
    return layout;
}

}  // namespace publisher
