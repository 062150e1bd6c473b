// Reading ZIP end records and central directory entries from bytes, every length checked against its bounds.
#include "downloader/archive/zip_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <optional>
#include <system_error>

#include "downloader/archive/zip_name.h"
#include "text/utf8.h"

namespace downloader {
namespace {

// Signatures as le32 reads them, lowest byte first: 0x04034b50 is stored as the bytes 50 4B 03 04,
// which begin with "PK".
constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_record_signature = 0x06064b50;
constexpr std::uint32_t directory_entry_signature = 0x02014b50;
constexpr std::uint32_t local_header_signature = 0x04034b50;
// Sizes of the fixed parts. Comments, names and extra fields come on top, and a ZIP64 end record
// may be longer than its 56 bytes.
constexpr std::uint64_t end_record_size = 22;
constexpr std::uint64_t zip64_locator_size = 20;
constexpr std::uint64_t zip64_end_record_size = 56;
constexpr std::uint64_t directory_entry_size = 46;
constexpr std::uint16_t zip64_extra_id = 0x0001;
constexpr std::uint16_t unicode_path_extra_id = 0x7075;
constexpr std::uint16_t utf8_flag = 0x0800;
// The end records, then the ZIP64 record, then the directory: each pass may learn that it starts further
// back.
constexpr int max_tail_reads = 3;

// Does no bounds check: the caller must make sure that `at + width` lies inside `bytes`. Going
// through unsigned char keeps bytes above 0x7F from being sign-extended over the higher ones. The
// bytes 50 4B give 0x4B50 on any host.
std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}
std::uint16_t le16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(le(bytes, at, 2));
}
std::uint32_t le32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(le(bytes, at, 4));
}
std::uint64_t le64(std::string_view bytes, std::size_t at) {
    return le(bytes, at, 8);
}

std::unexpected<std::string> broken(std::string text) {
    return runtime::fail(std::move(text));
}

// Reads the fields the ZIP64 extra field replaces (those whose 32-bit value is all ones), and the Unicode
// Path field, from an entry's extra data.
runtime::Status read_extra_fields(std::string_view extra, std::string_view raw_name, ZipDirectoryEntry& entry,
                                  bool wide_size, bool wide_compressed, bool wide_offset,
                                  std::optional<std::string>& unicode_name) {
    bool zip64_seen = false;
    std::size_t at = 0;
    // Each field is a two-byte id, a two-byte length and that many bytes. One to three bytes left
    // at the end cannot form a field header and are ignored.
    while (at + 4 <= extra.size()) {
        std::uint16_t id = le16(extra, at);
        std::size_t length = le16(extra, at + 2);
        at += 4;
        // `at` is at most extra.size() here, so the subtraction cannot wrap; adding `length` to
        // `at` happens only after this test.
        if (length > extra.size() - at) return broken("extra field runs past its entry");
        std::string_view field = extra.substr(at, length);
        at += length;
        // Only the first ZIP64 field counts; a second one must not overwrite values already taken.
        if (id == zip64_extra_id && !zip64_seen) {
            zip64_seen = true;
            std::size_t pos = 0;
            // The field holds values only for the members marked wide, packed in this fixed order.
            // If only the offset is wide, it sits at bytes 0 to 7; if size and offset are, the
            // offset sits at bytes 8 to 15.
            for (auto [wide, target] :
                 {std::pair{wide_size, &entry.size}, std::pair{wide_compressed, &entry.compressed_size},
                  std::pair{wide_offset, &entry.local_header_offset}}) {
                if (!wide) continue;
                if (pos + 8 > field.size()) return broken("ZIP64 extra field is too short");
                *target = le64(field, pos);
                pos += 8;
            }
        } else if (id == unicode_path_extra_id) {
            // A field that yields no name leaves `unicode_name` as it was, and a later usable one
            // replaces an earlier one.
            if (auto name = unicode_path_name(field, raw_name)) unicode_name = std::move(name);
        }
    }
    // All ones in a 32-bit field is a marker, not a value, so without the ZIP64 field the real
    // number is unknown.
    if ((wide_size || wide_compressed || wide_offset) && !zip64_seen) {
        return broken("entry needs a ZIP64 extra field and has none");
    }
    return {};
}

}  // namespace

runtime::Result<std::variant<ZipDirectoryLocation, ZipTailTooShort>> locate_central_directory(
    std::string_view tail, std::uint64_t archive_size) {
    // Must come first: `tail_start` below would wrap if the tail were longer than the archive.
    if (tail.size() > archive_size) return broken("more tail bytes than the archive holds");
    if (archive_size < end_record_size) return broken("archive is shorter than an end record");
    // The scan starts at tail.size() - 22, which would wrap for a shorter tail, so the caller is
    // asked for the full span at once.
    if (tail.size() < end_record_size)
        return ZipTailTooShort{archive_size - std::min(archive_size, kZipEndRecordsSpan)};
    const std::uint64_t tail_start = archive_size - tail.size();

    // The end record is the last signature whose comment reaches exactly to the end of the archive.
    std::optional<std::size_t> end_at;
    // Scans from the last place a record fits towards the front. Testing the comment length as
    // well keeps a chance signature inside a comment from being taken: without a comment the
    // record starts 22 bytes before the end, with a 10-byte comment 32 bytes before it.
    for (std::size_t at = tail.size() - end_record_size;; --at) {
        if (le32(tail, at) == end_record_signature &&
            le16(tail, at + 20) == tail.size() - at - end_record_size) {
            end_at = at;
            break;
        }
        // Leaves before `--at` can wrap at 0, and once the longest possible comment has been
        // covered.
        if (at == 0 || tail.size() - at >= kZipEndRecordsSpan) break;
    }
    if (!end_at) {
        // Not finding the record is final only when the tail covered the whole span or the whole
        // archive; a shorter tail may simply begin after it.
        if (tail_start > 0 && tail.size() < std::min(archive_size, kZipEndRecordsSpan)) {
            return ZipTailTooShort{archive_size - std::min(archive_size, kZipEndRecordsSpan)};
        }
        return broken("no end-of-central-directory record");
    }
    std::string_view end = tail.substr(*end_at, end_record_size);
    const std::uint64_t end_offset = tail_start + *end_at;
    // This disk, the disk where the directory starts, and entries on this disk against entries in
    // total: a single-disk archive has 0, 0 and equal counts.
    if (le16(end, 4) != 0 || le16(end, 6) != 0 || le16(end, 8) != le16(end, 10)) {
        return broken("archive spans several disks");
    }
    // In a ZIP64 archive these may be all-ones markers, so they are not checked until the ZIP64
    // record has had its chance to replace them.
    ZipDirectoryLocation location{le32(end, 16), le32(end, 12), le16(end, 10)};
    std::uint64_t directory_end = end_offset;

    // The locator has no place of its own to look up; it is recognised by its signature directly
    // in front of the end record. The size test comes first so that the index cannot wrap.
    const bool has_locator =
        *end_at >= zip64_locator_size && le32(tail, *end_at - zip64_locator_size) == zip64_locator_signature;
    // The tail holds the end record but not the 20 bytes before it, so nobody can tell yet whether
    // this is a ZIP64 archive. Treating it as a classic one could take marker values for real
    // ones.
    if (!has_locator && end_offset >= zip64_locator_size && *end_at < zip64_locator_size) {
        return ZipTailTooShort{end_offset - zip64_locator_size};
    }
    if (has_locator) {
        std::string_view locator = tail.substr(*end_at - zip64_locator_size, zip64_locator_size);
        const std::uint64_t record_offset = le64(locator, 8);
        if (le32(locator, 4) != 0 || le32(locator, 16) != 1) return broken("archive spans several disks");
        const std::uint64_t locator_offset = end_offset - zip64_locator_size;
        // The record needs at least 56 bytes between its offset and the locator. Comparing the
        // offsets first keeps the subtraction from wrapping, and the fixed positions read from
        // `record` below rely on this length.
        if (record_offset > locator_offset || locator_offset - record_offset < zip64_end_record_size) {
            return broken("ZIP64 end record lies outside the archive");
        }
        if (record_offset < tail_start) return ZipTailTooShort{record_offset};
        std::string_view record = tail.substr(record_offset - tail_start, locator_offset - record_offset);
        if (le32(record, 0) != zip64_end_record_signature)
            return broken("no ZIP64 end record where the locator points");
        // The stored size leaves out the signature and the size field itself, 12 bytes together,
        // so a plain 56-byte record stores 44.
        if (le64(record, 4) + 12 != record.size())
            return broken("ZIP64 end record does not reach its locator");
        if (le32(record, 16) != 0 || le32(record, 20) != 0 || le64(record, 24) != le64(record, 32)) {
            return broken("archive spans several disks");
        }
        // Offset, size and count are all taken from the ZIP64 record, even where the classic
        // fields were not markers.
        location = ZipDirectoryLocation{le64(record, 48), le64(record, 40), le64(record, 32)};
        // In a ZIP64 archive the directory is followed by this record, not by the classic end
        // record.
        directory_end = record_offset;
    }

    // Written as a subtraction so that a huge offset plus size cannot overflow into a match. With
    // the end records at 1000 and an offset of 900, only a size of 100 passes.
    if (location.offset > directory_end || directory_end - location.offset != location.size) {
        return broken("central directory does not end where the end records begin");
    }
    // Tested before the request for a longer tail below, so a caller is never told to fetch an
    // oversized directory.
    if (location.size > kMaxCentralDirectorySize) {
        return broken("central directory of " + std::to_string(location.size) + " bytes is larger than " +
                      std::to_string(kMaxCentralDirectorySize));
    }
    // An entry takes at least 46 bytes, so a 100-byte directory can hold two at most; a larger
    // count is refused before anyone reserves memory for it.
    if (location.entry_count > location.size / directory_entry_size) {
        return broken("central directory is too small for its entry count");
    }
    // Comes last, so that `location` has passed every other check by the time more bytes are
    // requested.
    if (location.offset < tail_start) return ZipTailTooShort{location.offset};
    return location;
}

runtime::Result<std::vector<ZipDirectoryEntry>> read_central_directory(std::string_view bytes,
                                                                       const ZipDirectoryLocation& location) {
    if (bytes.size() != location.size) return broken("central directory bytes do not match its size");
    // `location` is an argument and need not come from locate_central_directory, so the count is
    // checked again before it sizes the reserve below.
    if (location.entry_count > bytes.size() / directory_entry_size) {
        return broken("central directory is too small for its entry count");
    }
    std::vector<ZipDirectoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(location.entry_count));
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < location.entry_count; ++index) {
        const std::string where = " (entry " + std::to_string(index) + ")";
        // `at` never passes bytes.size(), because each record is checked in full before it is
        // added; the subtraction relies on that.
        if (bytes.size() - at < directory_entry_size) return broken("central directory ends early" + where);
        std::string_view fixed = bytes.substr(at, directory_entry_size);
        if (le32(fixed, 0) != directory_entry_signature)
            return broken("bad central directory signature" + where);
        const std::size_t name_length = le16(fixed, 28);
        const std::size_t extra_length = le16(fixed, 30);
        const std::size_t comment_length = le16(fixed, 32);
        // Cannot overflow: three 16-bit lengths and 46 come to 196,651 at most.
        const std::size_t record_length = directory_entry_size + name_length + extra_length + comment_length;
        if (bytes.size() - at < record_length)
            return broken("central directory entry runs past the directory" + where);
        if (le16(fixed, 34) != 0) return broken("entry lies on another disk" + where);

        ZipDirectoryEntry entry;
        // The low byte of this field is a version number; 0x031E gives host 3, Unix.
        entry.host = static_cast<std::uint8_t>(le16(fixed, 4) >> 8);
        entry.flags = le16(fixed, 8);
        entry.method = le16(fixed, 10);
        entry.crc = le32(fixed, 16);
        entry.compressed_size = le32(fixed, 20);
        entry.size = le32(fixed, 24);
        entry.external_attributes = le32(fixed, 38);
        entry.local_header_offset = le32(fixed, 42);
        std::string_view raw_name = bytes.substr(at + directory_entry_size, name_length);
        std::string_view extra = bytes.substr(at + directory_entry_size + name_length, extra_length);
        std::optional<std::string> unicode_name;
        // The three tests are evaluated before the call, on the 32-bit values just read;
        // read_extra_fields then overwrites the marked members in place.
        if (auto read = read_extra_fields(extra, raw_name, entry, entry.size == 0xFFFFFFFF,
                                          entry.compressed_size == 0xFFFFFFFF,
                                          entry.local_header_offset == 0xFFFFFFFF, unicode_name);
            !read) {
            return broken(read.error() + where);
        }
        // The flag wins over a Unicode Path field, which in turn wins over code page 437. A
        // flagged name with invalid bytes fails the whole directory instead of falling back to
        // another decoding.
        if ((entry.flags & utf8_flag) != 0) {
            if (!text::is_valid_utf8(raw_name))
                return broken("entry name flagged UTF-8 is not valid UTF-8" + where);
            entry.name = std::string(raw_name);
        } else if (unicode_name) {
            entry.name = std::move(*unicode_name);
        } else {
            entry.name = cp437_to_utf8(raw_name);
        }
        // Runs after the ZIP64 values are in place, and in an order where no subtraction can wrap.
        // With the directory at 1000, a header at 900 and a 10-byte name, 100 bytes are left:
        // header and name need 40, and the compressed size may be 70 at most.
        if (entry.local_header_offset > location.offset ||
            location.offset - entry.local_header_offset < kZipLocalHeaderSize + name_length ||
            entry.compressed_size > location.offset - entry.local_header_offset - kZipLocalHeaderSize) {
            return broken("entry data lies outside the archive's data" + where);
        }
        if (entry.name == raw_name) {
            entry.raw_is_name = true;
        } else {
            entry.raw_name = std::string(raw_name);
        }
        entries.push_back(std::move(entry));
        // Also steps over the extra data and the entry's comment, which is not kept.
        at += record_length;
    }
    // Bytes left over mean that count and size disagree, so the list might lack entries.
    if (at != bytes.size()) return broken("central directory holds more than its entry count");
    return entries;
}

// `fd` stays open and stays the caller's; pread does not move its file position.
runtime::Result<ZipDirectory> read_zip_directory(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return broken(std::generic_category().message(errno));
    const auto archive_size = static_cast<std::uint64_t>(info.st_size);
    // The end records first; a directory (or ZIP64 record) further back is read with them on a second pass.
    std::uint64_t from = archive_size - std::min(archive_size, kZipEndRecordsSpan);
    // Each pass reads everything from `from` to the end again, so the tail always ends at the
    // archive's end, as locate_central_directory expects.
    for (int pass = 0; pass < max_tail_reads; ++pass) {
        // Limits the buffer before it is allocated: the largest directory, the longest end records
        // and a ZIP64 record of the fixed size.
        if (archive_size - from > kMaxCentralDirectorySize + kZipEndRecordsSpan + zip64_end_record_size) {
            return broken("central directory of more than " + std::to_string(kMaxCentralDirectorySize) +
                          " bytes");
        }
        std::string tail(static_cast<std::size_t>(archive_size - from), '\0');
        if (auto read = read_archive_at(fd, from, tail); !read) return broken(read.error());
        auto located = locate_central_directory(tail, archive_size);
        if (!located) return broken(located.error());
        // A location is returned only when its offset is at or after `from`, so the difference
        // below cannot wrap and the directory lies wholly inside `tail`.
        if (auto* location = std::get_if<ZipDirectoryLocation>(&*located)) {
            auto entries = read_central_directory(
                std::string_view(tail).substr(static_cast<std::size_t>(location->offset - from),
                                              static_cast<std::size_t>(location->size)),
                *location);
            if (!entries) return broken(entries.error());
            return ZipDirectory{*location, std::move(*entries)};
        }
        const std::uint64_t further = std::get<ZipTailTooShort>(*located).offset;
        // Every further pass must start earlier than the last; otherwise it would read the same
        // bytes and get the same answer.
        if (further >= from) return broken("central directory cannot be located");
        from = further;
    }
    return broken("central directory cannot be located");
}

runtime::Result<std::uint64_t> local_header_length(std::string_view header) {
    if (header.size() < kZipLocalHeaderSize) return broken("local header is cut short");
    if (le32(header, 0) != local_header_signature) return broken("bad local header signature");
    // Uses the local header's own name and extra lengths, which may differ from those in the
    // central directory. A 10-byte name and 28 extra bytes give 68. The sum may pass
    // header.size(), as only the fixed 30 bytes are read.
    return kZipLocalHeaderSize + le16(header, 26) + le16(header, 28);
}

runtime::Result<std::vector<ZipEntrySpan>> entry_spans(const std::vector<ZipDirectoryEntry>& entries,
                                                       std::uint64_t directory_offset) {
    // Indexes are sorted instead of the entries, so that the result keeps directory order and
    // spans[i] belongs to entries[i].
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, {}, [&](std::size_t i) { return entries[i].local_header_offset; });
    std::vector<ZipEntrySpan> spans(entries.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& entry = entries[order[k]];
        // The last entry in offset order ends at the directory. A span therefore also takes in
        // whatever lies between an entry's data and the next header.
        const std::uint64_t end =
            k + 1 < order.size() ? entries[order[k + 1]].local_header_offset : directory_offset;
        // After sorting, two entries with the same header offset are neighbours and give an empty
        // span; so does a last entry at or past the directory.
        if (end <= entry.local_header_offset) return broken("two entries share their bytes");
        const std::uint64_t length = end - entry.local_header_offset;
        // The first test keeps the second from wrapping. For headers at 0 and 100, the first entry
        // may have up to 70 compressed bytes.
        if (length < kZipLocalHeaderSize || length - kZipLocalHeaderSize < entry.compressed_size) {
            return broken("entry data overlaps the next entry");
        }
        spans[order[k]] = ZipEntrySpan{entry.local_header_offset, length};
    }
    return spans;
}

runtime::Status read_archive_at(int fd, std::uint64_t offset, std::string& out) {
    std::size_t done = 0;
    // The size of `out` on entry says how much to read. pread may return less than asked, so the
    // loop goes on from `done`; after a failure `out` may be partly filled.
    while (done < out.size()) {
        ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        // A signal interrupted the call before any byte was read, so the same read is simply
        // repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return runtime::fail(std::generic_category().message(errno));
        // 0 means the end of the file; without this case the loop would never finish on a file
        // shorter than expected.
        if (got == 0) return runtime::fail("archive ends early");
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace downloader
