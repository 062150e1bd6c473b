// The layout of a ZIP archive as its central directory records it: names as stored and decoded, and where
// each entry's data lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace downloader {

struct ZipLayoutEntry {
    // The name decoded to UTF-8 (UTF-8 flag, Unicode Path field or code page 437).
    std::string name;
    // The name bytes exactly as stored (NUL bytes included), before any character set conversion.
    std::string raw_name;
    std::uint64_t local_header_offset = 0;
    std::uint64_t compressed_size = 0;
    // First byte after the entry's compressed data (local header, name, extra field and data).
    std::uint64_t data_end = 0;
};

// Reads the central directory of the archive open at `fd` (read_zip_directory), in directory order, and
// checks that every entry's local header and data lie inside the archive and that no two entries share bytes.
// Fails with a plain description ("entries `a` and `b` overlap", "entry `a` lies beyond the end of the
// archive", "no end-of-central-directory record", …).
runtime::Result<std::vector<ZipLayoutEntry>> read_zip_layout(int fd);

}  // namespace downloader
