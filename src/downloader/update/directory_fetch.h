// The central directory of the published archive, fetched by range from the archive's end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/archive/zip_directory.h"
#include "downloader/net/http_client.h"
#include "downloader/net/http_range.h"
#include "runtime/result.h"

namespace downloader {

// The first piece of the archive's end fetched: the end records and, for a client of several hundred files,
// the whole directory; a larger directory takes one more request.
inline constexpr std::uint64_t kInitialTailFetch = 64 * 1024;
// The first piece, the end records (a comment of up to 64 KiB keeps them out of the first piece), the ZIP64
// record, the directory: each fetch starts further back than the one before.
inline constexpr int kMaxEndFetches = 4;

struct FetchedDirectory {
    ZipDirectory directory;
    // The archive's bytes from the directory's first byte to its end: the directory and the end records.
    std::string end_bytes;
    // Bytes fetched for it.
    std::uint64_t fetched = 0;
};

// The end records, a ZIP64 record and the directory: the most one fetch of the archive's end may bring.
inline constexpr std::uint64_t kMaxEndFetchBytes = kMaxCentralDirectorySize + kZipEndRecordsSpan + 56;

// Brings every byte of `range` of the archive (at most kMaxEndFetchBytes), or fails with why.
using ArchiveEndFetch = std::function<runtime::Result<std::string>(const ByteRange& range)>;

// Reads the directory of an archive of `archive_size` bytes from its end: the last `first_piece` bytes
// through `fetch`, then, as locate_central_directory asks, the archive again from further back (at most
// kMaxEndFetches fetches, each starting further back than the one before), and the directory read with
// read_central_directory. `fetched` counts the bytes the fetches brought. Fails with the fetch's reason, or
// with why the directory is unusable, too large to fetch, or out of reach.
runtime::Result<FetchedDirectory> read_directory_from_end(std::uint64_t archive_size,
                                                          std::uint64_t first_piece,
                                                          const ArchiveEndFetch& fetch);

// Fetches the end of the archive at `url`, `archive_size` bytes long (the manifest's size), and reads its
// directory with read_directory_from_end, kInitialTailFetch bytes first. Ranges are guarded by `validator`,
// which the first answer sets when empty, so that later ranges come from the same version. With
// `directory_offset` (where the chunk index says the directory starts) the first request asks for exactly the
// bytes from there to the end, when that is no more than one fetch may take; a wrong offset only costs
// another request. Fails with why: no range support, a range other than the one asked for, a transfer
// failure, or a directory that is unusable or too large.
runtime::Result<FetchedDirectory> fetch_zip_directory(HttpClient& client, std::string_view url,
                                                      std::uint64_t archive_size,
                                                      ResourceValidator& validator,
                                                      std::optional<std::uint64_t> directory_offset = {});

// Why a range answer cannot be used: "the server does not serve byte ranges of the archive", "the server
// answered another byte range than the one asked for" or "range request answered " + status.
std::string range_answer_text(const HttpHead& head, RangeAnswer answer);
// "range request failed: " + the transfer's error ("stopped" when it gave none).
std::string range_transfer_text(const RangedGetResult& result);

}  // namespace downloader
