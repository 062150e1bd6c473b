// Suffix range first, then one range from the directory's start when the directory begins further back.
#include "downloader/update/directory_fetch.h"

#include <algorithm>
#include <variant>

namespace downloader {

std::string range_answer_text(const HttpHead& head, RangeAnswer answer) {
    switch (answer) {
        case RangeAnswer::whole:
            return "the server does not serve byte ranges of the archive";
        case RangeAnswer::wrong_range:
            return "the server answered another byte range than the one asked for";
        default:
            return "range request answered " + status_text(head.status);
    }
}

std::string range_transfer_text(const RangedGetResult& result) {
    return "range request failed: " +
           (result.transfer.error.empty() ? std::string("stopped") : result.transfer.error);
}

runtime::Result<FetchedDirectory> read_directory_from_end(std::uint64_t archive_size,
                                                          std::uint64_t first_piece,
                                                          const ArchiveEndFetch& fetch) {
    FetchedDirectory fetched;
    std::string tail;
    ByteRange range = ByteRange::last(std::min(archive_size, first_piece));
    for (int round = 0;; ++round) {
        if (round == kMaxEndFetches) return runtime::fail("the archive's directory could not be reached");
        auto bytes = fetch(range);
        if (!bytes) return runtime::fail(bytes.error());
        // Every later offset is taken from the end: a piece of another length would misplace them all.
        const auto expected = expected_content_range(range, archive_size);
        if (!expected || bytes->size() != expected->last - expected->first + 1)
            return runtime::fail("the archive's end came back with another length than asked for");
        fetched.fetched += bytes->size();
        tail = std::move(*bytes);

        auto located = locate_central_directory(tail, archive_size);
        if (!located) return runtime::fail("the archive's directory is unusable: " + located.error());
        if (auto* found = std::get_if<ZipDirectoryLocation>(&*located)) {
            fetched.directory.location = *found;
            break;
        }
        const std::uint64_t from = std::get<ZipTailTooShort>(*located).offset;
        if (archive_size - from > kMaxEndFetchBytes || archive_size - from <= tail.size()) {
            return runtime::fail("the archive's directory is too large to fetch");
        }
        range = ByteRange::from(from);
    }
    const ZipDirectoryLocation& location = fetched.directory.location;
    const std::uint64_t tail_start = archive_size - tail.size();
    fetched.end_bytes = tail.substr(location.offset - tail_start);
    auto entries =
        read_central_directory(std::string_view(fetched.end_bytes).substr(0, location.size), location);
    if (!entries) return runtime::fail("the archive's directory is unusable: " + entries.error());
    fetched.directory.entries = std::move(*entries);
    return fetched;
}

runtime::Result<FetchedDirectory> fetch_zip_directory(HttpClient& client, std::string_view url,
                                                      std::uint64_t archive_size,
                                                      ResourceValidator& validator,
                                                      std::optional<std::uint64_t> directory_offset) {
    std::uint64_t first_piece = kInitialTailFetch;
    if (directory_offset && *directory_offset < archive_size &&
        archive_size - *directory_offset <= kMaxEndFetchBytes)
        first_piece = archive_size - *directory_offset;
    return read_directory_from_end(archive_size, first_piece,
                                   [&](const ByteRange& range) -> runtime::Result<std::string> {
                                       std::string bytes;
                                       std::string failure;
                                       auto result = get_range(
                                           client, url, range, archive_size, validator,
                                           [&](const HttpHead& head, RangeAnswer answer) {
                                               if (answer != RangeAnswer::partial) {
                                                   failure = range_answer_text(head, answer);
                                                   return false;
                                               }
                                               if (validator == ResourceValidator{})
                                                   validator = validator_of(head);
                                               return true;
                                           },
                                           [&](std::string_view chunk) {
                                               if (bytes.size() + chunk.size() > kMaxEndFetchBytes)
                                                   return false;
                                               bytes.append(chunk);
                                               return true;
                                           });
                                       if (!failure.empty()) return runtime::fail(failure);
                                       if (result.transfer.outcome != HttpOutcome::completed)
                                           return runtime::fail(range_transfer_text(result));
                                       return bytes;
                                   });
}

}  // namespace downloader
