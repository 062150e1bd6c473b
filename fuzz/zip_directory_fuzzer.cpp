// The ZIP directory readers: the directory read from the archive's end by range, however little of the end
// the first request brings, is the directory read from the whole file, or both refuse the archive; and an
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
#include "downloader/update/directory_fetch.h"

namespace {

// The end records, a ZIP64 record and the directory: the most a later request for the end may bring.
constexpr std::uint64_t max_end_fetch =
    downloader::kMaxCentralDirectorySize + downloader::kZipEndRecordsSpan + 56;

// The archive's end as requests by range read it: first its last `first_tail` bytes, then from wherever the
// end records say the directory (or the ZIP64 record) begins.
std::optional<downloader::ZipDirectory> read_by_range(std::string_view archive, std::uint64_t first_tail) {
    std::string_view tail =
        archive.substr(archive.size() - std::min<std::uint64_t>(archive.size(), first_tail));
    for (int round = 0; round < downloader::kMaxEndFetches; ++round) {
        auto located = downloader::locate_central_directory(tail, archive.size());
        if (!located) return std::nullopt;
        if (const auto* location = std::get_if<downloader::ZipDirectoryLocation>(&*located)) {
            const std::uint64_t tail_start = archive.size() - tail.size();
            if (location->offset < tail_start) std::abort();
            auto entries = downloader::read_central_directory(
                tail.substr(location->offset - tail_start, location->size), *location);
            if (!entries) return std::nullopt;
            return downloader::ZipDirectory{*location, std::move(*entries)};
        }
        const std::uint64_t from = std::get<downloader::ZipTailTooShort>(*located).offset;
        // Asking again for no more than was fetched would never end.
        if (from >= archive.size() - tail.size()) std::abort();
        if (archive.size() - from > max_end_fetch) return std::nullopt;
        tail = archive.substr(from);
    }
    // The fetches a launcher makes did not reach a directory the whole file holds.
    return std::nullopt;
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
