// One entry decoded through the ordinary entry reader into MD5 and SHA-256.
#include "downloader/update/fetched_entry_check.h"

#include <unistd.h>

#include <memory>
#include <span>

#include "downloader/archive/zip_entry_reader.h"
#include "downloader/inventory/md5.h"
#include "downloader/inventory/sha256.h"

namespace downloader {
namespace {

// Decodes one entry straight out of the archive file and compares the result with the manifest's
// digests. The local header is read first, because its length decides where the compressed data
// starts. The reader then feeds the same decoded bytes to MD5 and SHA-256 in a single pass, and
// both digests are compared as text, MD5 first. The first failure ends the check.
constexpr std::size_t buffer_size = std::size_t{256} << 10;

}  // namespace

runtime::Status check_fetched_entry(int fd, std::uint64_t header_offset, const ZipDirectoryEntry& entry,
                                    const std::string& path, const ManifestEntry& expected) {
    char header[kZipLocalHeaderSize];
    // pread leaves the descriptor's file position alone, so checking does not disturb a caller
    // that writes through the same descriptor. A short read is a failure too.
    if (::pread(fd, header, sizeof header, static_cast<off_t>(header_offset)) !=
        static_cast<ssize_t>(sizeof header)) {
        return runtime::fail("cannot read back a fetched entry");
    }
    auto header_length = local_header_length(std::string_view(header, sizeof header));
    if (!header_length) return runtime::fail(header_length.error() + " for " + entry.name);
    // Method, sizes and CRC come from the directory's record; the local header only contributes
    // its length.
    const ZipEntryFormat format{entry.method, entry.flags, entry.crc, entry.compressed_size, entry.size};
    auto reader = ZipEntryReader::open_in_file(format, fd, header_offset + *header_length);
    if (!reader) return runtime::fail(reader.error() + " (" + entry.name + ")");

    // The reader stops at the entry's recorded size, which the plan matched against the manifest's.
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
    Md5 md5;
    Sha256 sha256;
    while (true) {
        auto got = reader->read(std::span<std::uint8_t>(buffer.get(), buffer_size));
        if (!got) return runtime::fail(got.error() + " (" + entry.name + ")");
        // An empty read marks the end of the entry.
        if (*got == 0) break;
        const auto bytes = std::as_bytes(std::span<const std::uint8_t>(buffer.get(), *got));
        md5.update(bytes);
        sha256.update(bytes);
    }
    const std::string md5_text = md5.finish();
    if (md5_text != expected.hash) {
        return runtime::fail(std::string(kFetchedEntryMismatchPrefix) + path + ": expected " + expected.hash +
                             ", got " + md5_text);
    }
    const std::string sha256_text = sha256.finish();
    if (sha256_text != expected.sha256) {
        return runtime::fail(std::string(kFetchedEntryMismatchPrefix) + path + ": expected SHA-256 " +
                             expected.sha256 + ", got " + sha256_text);
    }
    return {};
}

}  // namespace downloader
