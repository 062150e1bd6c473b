// The ZIP directory readers: the directory read from the archive's end by range, however little of the end
// the first fetch brings, is the directory read from the whole file, or both refuse the archive; and an
// archive whose layout is accepted has entry spans that hold each entry's header and data.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "downloader/archive/zip_directory.h"
#include "downloader/archive/zip_layout.h"
#include "downloader/net/http_range.h"
#include "downloader/update/directory_fetch.h"

namespace {

// The directory as a launcher reads it by range from the archive's end, starting with its last `first_piece`
// bytes; the ranges come from the archive bytes as a server that honours them sends them.
std::optional<downloader::ZipDirectory> read_by_range(std::string_view archive, std::uint64_t first_piece) {
    std::uint64_t brought = 0;
    auto fetched = downloader::read_directory_from_end(
        archive.size(), first_piece, [&](const downloader::ByteRange& range) -> runtime::Result<std::string> {
            const auto sent = downloader::expected_content_range(range, archive.size());
            if (!sent) return runtime::fail("416");
            // Each fetch starts further back than the one before, so the end is never fetched over and over.
            if (brought > 0 && archive.size() - sent->first <= brought) std::abort();
            brought = archive.size() - sent->first;
            return std::string(archive.substr(sent->first, sent->last - sent->first + 1));
        });
    if (!fetched) return std::nullopt;
    const auto& location = fetched->directory.location;
    if (fetched->end_bytes != archive.substr(location.offset)) std::abort();
    return std::move(fetched->directory);
}

bool same(const std::optional<downloader::ZipDirectory>& by_range,
          const runtime::Result<downloader::ZipDirectory>& whole) {
    if (by_range.has_value() != whole.has_value()) return false;
    return !by_range || (by_range->location == whole->location && by_range->entries == whole->entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view archive(reinterpret_cast<const char*>(data), size);
    const int fd = ::memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();

    const auto whole = downloader::read_zip_directory(fd);
    if (whole && whole->entries.size() != whole->location.entry_count) std::abort();
    for (const std::uint64_t first_tail : {std::uint64_t{22}, downloader::kInitialTailFetch}) {
        if (!same(read_by_range(archive, first_tail), whole)) std::abort();
    }

    const auto layout = downloader::read_zip_layout(fd);
    ::close(fd);
    if (!layout) return 0;
    if (!whole || layout->size() != whole->entries.size()) std::abort();
    const auto spans = downloader::entry_spans(whole->entries, whole->location.offset);
    if (!spans) std::abort();
    for (std::size_t i = 0; i < layout->size(); ++i) {
        const auto& entry = (*layout)[i];
        const auto& span = (*spans)[i];
        if (span.offset != entry.local_header_offset || span.offset + span.length < entry.data_end ||
            span.offset + span.length > whole->location.offset)
            std::abort();
    }
    return 0;
}
