// The directory at the end of a ZIP archive read from bytes fetched by range: end records, ZIP64 records,
// central directory entries and the local header in front of each entry's data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.h"

namespace downloader {

// The end-of-central-directory record (22 bytes), its longest comment and the ZIP64 locator in front of it:
// a tail this long always holds the end records of a classic archive and the locator of a ZIP64 one.
inline constexpr std::uint64_t kZipEndRecordsSpan = 22 + 0xFFFF + 20;
// Largest central directory read into memory (about 600,000 entries with 60-byte names).
inline constexpr std::uint64_t kMaxCentralDirectorySize = std::uint64_t{64} << 20;
// Fixed part of a local file header.
inline constexpr std::uint64_t kZipLocalHeaderSize = 30;

struct ZipDirectoryLocation {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entry_count = 0;
    bool operator==(const ZipDirectoryLocation&) const = default;
};

// The tail did not reach back far enough: fetch the archive again from `offset` to its end.
struct ZipTailTooShort {
    std::uint64_t offset = 0;
    bool operator==(const ZipTailTooShort&) const = default;
};

// Where the central directory lies, read from the last tail.size() bytes of an archive of `archive_size`
// bytes (the manifest's size). The directory must end exactly where the end records begin, and every
// offset must lie inside the archive. Fails with a description for anything that is not a single-disk ZIP
// archive of that size, or whose directory exceeds kMaxCentralDirectorySize.
runtime::Result<std::variant<ZipDirectoryLocation, ZipTailTooShort>> locate_central_directory(
    std::string_view tail, std::uint64_t archive_size);

struct ZipDirectoryEntry {
    // Decoded as the extractor does: UTF-8 when flagged (or given by an Info-ZIP Unicode Path field whose
    // checksum matches), code page 437 otherwise.
    std::string name;
    // The name bytes exactly as stored (NUL bytes included), before any decoding: stored_name(). Held apart
    // only when they differ from `name` (`raw_is_name` unset); most names are the same bytes, kept once.
    std::string raw_name;
    bool raw_is_name = false;
    const std::string& stored_name() const { return raw_is_name ? name : raw_name; }
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_header_offset = 0;
    // High byte of "version made by": 0 MS-DOS, 3 Unix.
    std::uint8_t host = 0;
    std::uint32_t external_attributes = 0;
    bool operator==(const ZipDirectoryEntry&) const = default;
};

// The entries of the central directory `bytes` (exactly location.size bytes) in their order. Every record
// must lie inside the directory, the count must match, and each entry's local header and compressed data
// must fit in front of the directory. Fails with a description otherwise.
runtime::Result<std::vector<ZipDirectoryEntry>> read_central_directory(std::string_view bytes,
                                                                       const ZipDirectoryLocation& location);

// The directory of a whole archive: where it lies and its entries in their order.
struct ZipDirectory {
    ZipDirectoryLocation location;
    std::vector<ZipDirectoryEntry> entries;
};

// Fills `out` from `offset` of the file `fd` with pread; fails with the system's description, or "archive
// ends early".
runtime::Status read_archive_at(int fd, std::uint64_t offset, std::string& out);

// Reads the directory of the archive open at `fd` (its size from fstat) with pread, through
// locate_central_directory and read_central_directory and their checks. Fails with their description, or
// the system's when the file cannot be read.
runtime::Result<ZipDirectory> read_zip_directory(int fd);

// The number of bytes from the start of a local header to the entry's data, read from the header's first
// bytes (at least kZipLocalHeaderSize of them). Fails when the signature is wrong or `header` is too short
// to tell.
runtime::Result<std::uint64_t> local_header_length(std::string_view header);

// Where each entry's bytes lie in the archive: from its local header up to the next local header in
// offset order (or the directory). Fails when two entries share bytes or an entry's span cannot hold its
// local header and compressed data.
struct ZipEntrySpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ZipEntrySpan&) const = default;
};
runtime::Result<std::vector<ZipEntrySpan>> entry_spans(const std::vector<ZipDirectoryEntry>& entries,
                                                       std::uint64_t directory_offset);

}  // namespace downloader
