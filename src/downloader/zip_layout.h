// The layout of a ZIP archive as its central directory records it: raw entry names and where data lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace downloader {

struct ZipLayoutEntry {
    // The name bytes exactly as stored (NUL bytes included), before any character set conversion.
    std::string raw_name;
    std::uint64_t local_header_offset = 0;
    std::uint64_t compressed_size = 0;
    // First byte after the entry's compressed data (local header, name, extra field and data).
    std::uint64_t data_end = 0;
};

// Reads the central directory of the archive open at `fd` (ZIP64 records included), in directory order, and
// checks that every entry's local header and data lie inside the archive and that no two entries share bytes.
// Fails with a plain description ("entries `a` and `b` overlap", "entry `a` lies beyond the end of the
// archive", "no end of central directory record", …).
runtime::Result<std::vector<ZipLayoutEntry>> read_zip_layout(int fd);

}  // namespace downloader
