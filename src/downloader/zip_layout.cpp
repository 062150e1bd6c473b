// Central directory reading with pread: one record at a time, never the whole directory in memory at once.
#include "downloader/zip_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

namespace downloader {
namespace {

// Finds a ZIP archive's central directory and works out where each entry's bytes lie, refusing a
// layout that does not add up. find_directory locates the directory from the end of the file,
// read_zip_layout walks its records, and apply_zip64_extra replaces 32-bit values that were too
// small. A second pass reads the local headers to fill data_end, and the overlap check comes last
// because it compares those ends. Reads go through read_exactly at explicit offsets, so the
// descriptor's own file position is neither used nor moved.
constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_record_signature = 0x06064b50;
constexpr std::uint32_t central_record_signature = 0x02014b50;
constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::size_t end_record_size = 22;
// The comment's length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557
// bytes before the end of the file.
constexpr std::size_t max_comment = 0xFFFF;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_record_size = 56;
constexpr std::size_t central_record_size = 46;
constexpr std::size_t local_header_size = 30;
constexpr std::uint16_t zip64_extra_id = 0x0001;

// ZIP stores numbers with the low byte first. Building them byte by byte works for any host byte
// order and alignment: the bytes 50 4B give 0x4B50.
std::uint16_t u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

// Repeats pread until the whole range is filled, since one call may return fewer bytes than asked.
// A size of zero succeeds without reading.
runtime::Status read_exactly(int fd, std::uint64_t offset, void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0) {
            // A signal interrupted the call before it read anything, so the same range is simply
            // asked for again.
            if (errno == EINTR) continue;
            return runtime::fail(std::generic_category().message(errno));
        }
        // Zero means the end of the file; without this exit the loop would repeat forever.
        if (got == 0) return runtime::fail("unexpected end of archive");
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return {};
}

struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// Returns a directory whose range lies inside the archive and whose entry count fits that range.
// The callers' arithmetic relies on both.
runtime::Result<Directory> find_directory(int fd, std::uint64_t archive_size) {
    if (archive_size < end_record_size) return runtime::fail("no end of central directory record");
    const std::uint64_t tail_size = std::min<std::uint64_t>(archive_size, end_record_size + max_comment);
    std::string tail(tail_size, '\0');
    if (auto read = read_exactly(fd, archive_size - tail_size, tail.data(), tail.size()); !read)
        return runtime::fail(read.error());
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    std::optional<std::size_t> found;
    // Searches backwards, so the signature nearest the end wins. The start is one too high because
    // the test decrements before the body runs: a 100-byte tail is checked from 78 down to 0. A
    // full 22-byte record fits at each position.
    for (std::size_t at = tail_size - end_record_size + 1; at-- > 0;) {
        if (u32(bytes + at) == end_record_signature) {
            found = at;
            break;
        }
    }
    if (!found) return runtime::fail("no end of central directory record");
    const unsigned char* end = bytes + *found;
    Directory directory{u16(end + 10), u32(end + 12), u32(end + 16)};
    const std::uint64_t end_offset = archive_size - tail_size + *found;
    // A field with all bits set says that the real value did not fit and stands in the ZIP64
    // record.
    const bool zip64 =
        directory.entries == 0xFFFF || directory.size == 0xFFFFFFFF || directory.offset == 0xFFFFFFFF;
    // The locator sits directly before the end record. If it is absent the 32-bit values stand, as
    // for an archive with exactly 65535 entries.
    if (zip64 && end_offset >= zip64_locator_size) {
        unsigned char locator[zip64_locator_size];
        if (auto read = read_exactly(fd, end_offset - zip64_locator_size, locator, sizeof locator); !read) {
            return runtime::fail(read.error());
        }
        if (u32(locator) == zip64_locator_signature) {
            const std::uint64_t record_offset = u64(locator + 8);
            // Compared by subtraction, because adding 56 to an offset taken from the file could
            // wrap around.
            if (record_offset > archive_size || archive_size - record_offset < zip64_end_record_size) {
                return runtime::fail("ZIP64 end record lies beyond the end of the archive");
            }
            unsigned char record[zip64_end_record_size];
            if (auto read = read_exactly(fd, record_offset, record, sizeof record); !read)
                return runtime::fail(read.error());
            if (u32(record) != zip64_end_record_signature) return runtime::fail("damaged ZIP64 end record");
            directory = Directory{u64(record + 32), u64(record + 40), u64(record + 48)};
        }
    }
    if (directory.offset > archive_size || directory.size > archive_size - directory.offset) {
        return runtime::fail("central directory lies beyond the end of the archive");
    }
    // Each record takes at least 46 bytes; a larger count than fits is a lie.
    if (directory.entries > directory.size / central_record_size) {
        return runtime::fail("central directory holds fewer records than the archive claims");
    }
    return directory;
}

// Applies the ZIP64 extra field: each 32-bit field that is all ones is followed by its 64-bit value in turn.
void apply_zip64_extra(std::string_view extra, std::uint32_t uncompressed32, std::uint32_t compressed32,
                       std::uint32_t offset32, ZipLayoutEntry& entry) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    std::size_t at = 0;
    // The extra field is a run of blocks, each with a two-byte id, a two-byte length and that many
    // bytes of data.
    while (at + 4 <= extra.size()) {
        const std::uint16_t id = u16(p + at);
        const std::uint16_t length = u16(p + at + 2);
        // A block that claims more bytes than remain ends the walk, and the entry keeps its 32-bit
        // values.
        if (at + 4 + length > extra.size()) return;
        if (id == zip64_extra_id) {
            std::size_t field = at + 4;
            const std::size_t field_end = field + length;
            // The uncompressed size is not kept, but it must be stepped over to reach the next
            // value. With all three fields all ones and the block at 0, the values start at 4, 12
            // and 20.
            if (uncompressed32 == 0xFFFFFFFF && field + 8 <= field_end) field += 8;
            if (compressed32 == 0xFFFFFFFF && field + 8 <= field_end) {
                entry.compressed_size = u64(p + field);
                field += 8;
            }
            if (offset32 == 0xFFFFFFFF && field + 8 <= field_end) entry.local_header_offset = u64(p + field);
            return;
        }
        at += 4 + length;
    }
}

// Writes each NUL as the two characters \0, so that the name stays whole and visible in an error
// text.
std::string quoted(const std::string& name) {
    std::string shown;
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return "`" + shown + "`";
}

}  // namespace

runtime::Result<std::vector<ZipLayoutEntry>> read_zip_layout(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return runtime::fail(std::generic_category().message(errno));
    const auto archive_size = static_cast<std::uint64_t>(info.st_size);
    auto directory = find_directory(fd, archive_size);
    if (!directory) return runtime::fail(directory.error());

    std::vector<ZipLayoutEntry> entries;
    // The count was checked against the directory's size, so this reservation is bounded by the
    // size of the archive.
    entries.reserve(static_cast<std::size_t>(directory->entries));
    std::uint64_t at = directory->offset;
    const std::uint64_t directory_end = directory->offset + directory->size;
    std::string variable;
    for (std::uint64_t index = 0; index < directory->entries; ++index) {
        unsigned char record[central_record_size];
        // Cannot wrap around, because `at` only advances to a record_end that was found to be
        // within directory_end.
        if (directory_end - at < central_record_size) return runtime::fail("central directory is cut short");
        if (auto read = read_exactly(fd, at, record, sizeof record); !read)
            return runtime::fail(read.error());
        if (u32(record) != central_record_signature) return runtime::fail("damaged central directory record");
        const std::size_t name_length = u16(record + 28);
        const std::size_t extra_length = u16(record + 30);
        const std::size_t comment_length = u16(record + 32);
        const std::uint64_t record_end =
            at + central_record_size + name_length + extra_length + comment_length;
        if (record_end > directory_end) return runtime::fail("central directory is cut short");
        // One buffer serves all records and holds the name followed by the extra field. The
        // record's comment is skipped, not read.
        variable.resize(name_length + extra_length);
        if (auto read = read_exactly(fd, at + central_record_size, variable.data(), variable.size()); !read) {
            return runtime::fail(read.error());
        }
        ZipLayoutEntry entry;
        entry.raw_name = variable.substr(0, name_length);
        entry.compressed_size = u32(record + 20);
        entry.local_header_offset = u32(record + 42);
        // Gets the original 32-bit fields, since they decide which 64-bit values are present and
        // in what order.
        apply_zip64_extra(std::string_view(variable).substr(name_length), u32(record + 24), u32(record + 20),
                          u32(record + 42), entry);
        entries.push_back(std::move(entry));
        at = record_end;
    }

    // Where each entry's data ends: its local header says how long its own name and extra field are.
    for (auto& entry : entries) {
        unsigned char header[local_header_size];
        // The bound is the start of the central directory, not the end of the file, so an entry
        // cannot reach into the directory.
        if (entry.local_header_offset > directory->offset ||
            directory->offset - entry.local_header_offset < local_header_size) {
            return runtime::fail("entry " + quoted(entry.raw_name) + " lies beyond the end of the archive");
        }
        if (auto read = read_exactly(fd, entry.local_header_offset, header, sizeof header); !read) {
            return runtime::fail(read.error());
        }
        if (u32(header) != local_header_signature) {
            return runtime::fail("entry " + quoted(entry.raw_name) + " has no local header");
        }
        // For a header at 0 with a 5-byte name and no extra field, data starts at 35; 100
        // compressed bytes then give a data_end of 135.
        const std::uint64_t data_start =
            entry.local_header_offset + local_header_size + u16(header + 26) + u16(header + 28);
        if (data_start > directory->offset || directory->offset - data_start < entry.compressed_size) {
            return runtime::fail("entry " + quoted(entry.raw_name) + " lies beyond the end of the archive");
        }
        entry.data_end = data_start + entry.compressed_size;
    }

    // Sorting pointers leaves `entries` in directory order for the caller. The vector must not
    // grow while they are in use.
    std::vector<const ZipLayoutEntry*> by_offset;
    by_offset.reserve(entries.size());
    for (const auto& entry : entries) by_offset.push_back(&entry);
    std::ranges::sort(by_offset, {}, [](const ZipLayoutEntry* entry) { return entry->local_header_offset; });
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
        // Comparing neighbours is enough once they are sorted. An entry starting at 135 may follow
        // one ending at 135, while two entries sharing one local header always fail.
        if (by_offset[i]->local_header_offset < by_offset[i - 1]->data_end) {
            return runtime::fail("entries " + quoted(by_offset[i - 1]->raw_name) + " and " +
                                 quoted(by_offset[i]->raw_name) + " overlap");
        }
    }
    return entries;
}

}  // namespace downloader
