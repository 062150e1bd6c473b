// The central directory of the published archive, fetched by range from the archive's end.
#pragma once

#include <cstdint>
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

// Fetches the end of the archive at `url`, `archive_size` bytes long (the manifest's size), and reads its
// directory with locate_central_directory and read_central_directory, asking again from further back when
// the directory starts earlier. Ranges are guarded by `validator`, which the first answer sets when empty,
// so that later ranges come from the same version. Fails with why: no range support, a range other than
// the one asked for, a transfer failure, or a directory that is unusable or too large.
runtime::Result<FetchedDirectory> fetch_zip_directory(HttpClient& client, std::string_view url,
                                                      std::uint64_t archive_size,
                                                      ResourceValidator& validator);

// Why a range answer cannot be used: "the server does not serve byte ranges of the archive", "the server
// answered another byte range than the one asked for" or "range request answered " + status.
std::string range_answer_text(const HttpHead& head, RangeAnswer answer);
// "range request failed: " + the transfer's error ("stopped" when it gave none).
std::string range_transfer_text(const RangedGetResult& result);

}  // namespace downloader
