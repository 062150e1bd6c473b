// Reading ZIP end records and central directory entries from bytes, every length checked against its bounds.
#include "downloader/zip_directory.h"

#include <zlib.h>

#include <algorithm>
#include <numeric>
#include <optional>

namespace downloader {
namespace {

// Turns the last bytes of a ZIP archive into the place of its central directory, then the
// directory's bytes into entries and the stretch of archive each one occupies.
// locate_central_directory works on a tail of the archive and, when that does not reach far enough
// back, answers with the offset a longer tail has to start from. Its location goes with the
// directory's bytes to read_central_directory, whose entries go with the directory's offset to
// entry_spans. No call reads a file or keeps state, and broken input comes back as an error text.
constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_record_signature = 0x06064b50;
constexpr std::uint32_t directory_entry_signature = 0x02014b50;
constexpr std::uint32_t local_header_signature = 0x04034b50;
// These sizes cover the fixed parts only. Comments, names and extra data follow them and are added
// from their own length fields.
constexpr std::uint64_t end_record_size = 22;
constexpr std::uint64_t zip64_locator_size = 20;
constexpr std::uint64_t zip64_end_record_size = 56;
constexpr std::uint64_t directory_entry_size = 46;
constexpr std::uint16_t zip64_extra_id = 0x0001;
constexpr std::uint16_t unicode_path_extra_id = 0x7075;
constexpr std::uint16_t utf8_flag = 0x0800;

// Code page 437 above 0x7F; the lower half is ASCII.
constexpr char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Reads `width` bytes at `at`, lowest byte first: 50 4B 05 06 gives 0x06054b50. There is no bounds
// check, so callers must have made sure that `at + width` lies within `bytes`.
std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended
        // over the higher bytes.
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

// Cannot fail, since each byte has a mapping. Byte 0x81 becomes U+00FC, written as C3 BC; byte
// 0xC4 becomes U+2500, written as E2 94 80.
std::string cp437_to_utf8(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (char c : raw) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
            continue;
        }
        char16_t code = cp437_high[byte - 0x80];
        if (code < 0x800) {
            text.push_back(static_cast<char>(0xC0 | code >> 6));
        } else {
            text.push_back(static_cast<char>(0xE0 | code >> 12));
            text.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        }
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return text;
}

// Accepts only the shortest form of each code point and refuses surrogates, values above U+10FFFF
// and sequences cut off by the end. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and up gets length 0, which
        // is refused below.
        std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
        if (length == 0 || i + length > text.size()) return false;
        // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and
        // 0x07 for 4.
        std::uint32_t code = lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3Fu);
        }
        // Indexed by sequence length. C0 AF decodes to 0x2F, which is below 0x80 and so should
        // have been one byte: it is refused.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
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
    // One to three bytes left at the end cannot hold a field header and are ignored.
    while (at + 4 <= extra.size()) {
        std::uint16_t id = le16(extra, at);
        std::size_t length = le16(extra, at + 2);
        at += 4;
        if (length > extra.size() - at) return broken("extra field runs past its entry");
        std::string_view field = extra.substr(at, length);
        at += length;
        // Only the first ZIP64 field counts; a second one cannot overwrite the values already
        // taken.
        if (id == zip64_extra_id && !zip64_seen) {
            zip64_seen = true;
            std::size_t pos = 0;
            // The field holds just the values that need it, in this fixed order. When only the
            // compressed size and the offset are wide, they are at 0 and 8; when all three are,
            // the offset is at 16.
            for (auto [wide, target] :
                 {std::pair{wide_size, &entry.size}, std::pair{wide_compressed, &entry.compressed_size},
                  std::pair{wide_offset, &entry.local_header_offset}}) {
                if (!wide) continue;
                if (pos + 8 > field.size()) return broken("ZIP64 extra field is too short");
                *target = le64(field, pos);
                pos += 8;
            }
        } else if (id == unicode_path_extra_id && field.size() >= 5 && field[0] == 1) {
            // The field is a version byte, the CRC of the entry's raw name, then the UTF-8 name. A
            // CRC that does not match means the field belongs to another name, so it is passed
            // over without an error and the name is decoded another way.
            auto name_crc = static_cast<std::uint32_t>(
                crc32_z(0, reinterpret_cast<const Bytef*>(raw_name.data()), raw_name.size()));
            std::string_view text = field.substr(5);
            if (le32(field, 1) == name_crc && is_valid_utf8(text)) unicode_name = std::string(text);
        }
    }
    // All ones in a 32-bit value only says that the real one is elsewhere, so it must not be used
    // as a size or offset itself.
    if ((wide_size || wide_compressed || wide_offset) && !zip64_seen) {
        return broken("entry needs a ZIP64 extra field and has none");
    }
    return {};
}

}  // namespace

runtime::Result<std::variant<ZipDirectoryLocation, ZipTailTooShort>> locate_central_directory(
    std::string_view tail, std::uint64_t archive_size) {
    if (tail.size() > archive_size) return broken("more tail bytes than the archive holds");
    if (archive_size < end_record_size) return broken("archive is shorter than an end record");
    // Besides asking for more, this keeps the start of the scan below from wrapping under zero.
    if (tail.size() < end_record_size)
        return ZipTailTooShort{archive_size - std::min(archive_size, kZipEndRecordsSpan)};
    // Archive offset of the tail's first byte. With 1000 archive bytes and a tail of 100 it is
    // 900, so index 78 in the tail is offset 978.
    const std::uint64_t tail_start = archive_size - tail.size();

    // The end record is the last signature whose comment reaches exactly to the end of the archive.
    std::optional<std::size_t> end_at;
    // Scans backwards, and the comment length must fit as well, because a comment may contain the
    // signature bytes. In a 100-byte tail with a 10-byte comment the scan starts at 78 and matches
    // at 68, as 100 - 68 - 22 = 10.
    for (std::size_t at = tail.size() - end_record_size;; --at) {
        if (le32(tail, at) == end_record_signature &&
            le16(tail, at + 20) == tail.size() - at - end_record_size) {
            end_at = at;
            break;
        }
        // `at` is unsigned, so the loop has to stop at 0 before the decrement.
        if (at == 0 || tail.size() - at >= kZipEndRecordsSpan) break;
    }
    if (!end_at) {
        // More bytes are asked for only while the tail is shorter than the furthest the scan may
        // go. Once it covers that, a missing record is final, so a caller that asks again does not
        // loop.
        if (tail_start > 0 && tail.size() < std::min(archive_size, kZipEndRecordsSpan)) {
            return ZipTailTooShort{archive_size - std::min(archive_size, kZipEndRecordsSpan)};
        }
        return broken("no end-of-central-directory record");
    }
    std::string_view end = tail.substr(*end_at, end_record_size);
    const std::uint64_t end_offset = tail_start + *end_at;
    // Both disk numbers must be 0, and the entry count of this disk must equal the total.
    if (le16(end, 4) != 0 || le16(end, 6) != 0 || le16(end, 8) != le16(end, 10)) {
        return broken("archive spans several disks");
    }
    ZipDirectoryLocation location{le32(end, 16), le32(end, 12), le16(end, 10)};
    std::uint64_t directory_end = end_offset;

    const bool has_locator =
        *end_at >= zip64_locator_size && le32(tail, *end_at - zip64_locator_size) == zip64_locator_signature;
    // The archive has room for a locator, but the tail does not reach it, so whether this is ZIP64
    // is still open. A bare 22-byte tail of a 1000-byte archive leads to 958 here.
    if (!has_locator && end_offset >= zip64_locator_size && *end_at < zip64_locator_size) {
        return ZipTailTooShort{end_offset - zip64_locator_size};
    }
    if (has_locator) {
        std::string_view locator = tail.substr(*end_at - zip64_locator_size, zip64_locator_size);
        const std::uint64_t record_offset = le64(locator, 8);
        if (le32(locator, 4) != 0 || le32(locator, 16) != 1) return broken("archive spans several disks");
        const std::uint64_t locator_offset = end_offset - zip64_locator_size;
        // The first test keeps the subtraction from wrapping. The second guarantees the 56 bytes
        // that the reads of the record below depend on.
        if (record_offset > locator_offset || locator_offset - record_offset < zip64_end_record_size) {
            return broken("ZIP64 end record lies outside the archive");
        }
        if (record_offset < tail_start) return ZipTailTooShort{record_offset};
        std::string_view record = tail.substr(record_offset - tail_start, locator_offset - record_offset);
        if (le32(record, 0) != zip64_end_record_signature)
            return broken("no ZIP64 end record where the locator points");
        // The size stored in the record leaves out its first 12 bytes, the signature and the size
        // itself: a 56-byte record states 44.
        if (le64(record, 4) + 12 != record.size())
            return broken("ZIP64 end record does not reach its locator");
        if (le32(record, 16) != 0 || le32(record, 20) != 0 || le64(record, 24) != le64(record, 32)) {
            return broken("archive spans several disks");
        }
        // With a locator present, all three values come from the ZIP64 record, whatever the 32-bit
        // ones say.
        location = ZipDirectoryLocation{le64(record, 48), le64(record, 40), le64(record, 32)};
        directory_end = record_offset;
    }

    // The directory must touch the end records with no gap: size 78 at offset 900 needs them to
    // begin at 978. Data put in front of the archive without adjusting its offsets fails here.
    if (location.offset > directory_end || directory_end - location.offset != location.size) {
        return broken("central directory does not end where the end records begin");
    }
    if (location.size > kMaxCentralDirectorySize) {
        return broken("central directory of " + std::to_string(location.size) + " bytes is larger than " +
                      std::to_string(kMaxCentralDirectorySize));
    }
    // Dividing avoids the overflow that multiplying a huge 64-bit count could cause.
    if (location.entry_count > location.size / directory_entry_size) {
        return broken("central directory is too small for its entry count");
    }
    // Asked last, so that more bytes are requested only for a location that passed the checks. A
    // returned location means the tail already holds the whole directory.
    if (location.offset < tail_start) return ZipTailTooShort{location.offset};
    return location;
}

// All or nothing: one bad entry fails the whole directory, with its index in the text. Entries
// keep the directory's order.
runtime::Result<std::vector<ZipDirectoryEntry>> read_central_directory(std::string_view bytes,
                                                                       const ZipDirectoryLocation& location) {
    if (bytes.size() != location.size) return broken("central directory bytes do not match its size");
    // Bounds the reserve below by the bytes really present, whatever location the caller passes.
    if (location.entry_count > bytes.size() / directory_entry_size) {
        return broken("central directory is too small for its entry count");
    }
    std::vector<ZipDirectoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(location.entry_count));
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < location.entry_count; ++index) {
        const std::string where = " (entry " + std::to_string(index) + ")";
        // `at` never passes the end, because each record is checked in full before it is added, so
        // this subtraction cannot wrap.
        if (bytes.size() - at < directory_entry_size) return broken("central directory ends early" + where);
        std::string_view fixed = bytes.substr(at, directory_entry_size);
        if (le32(fixed, 0) != directory_entry_signature)
            return broken("bad central directory signature" + where);
        const std::size_t name_length = le16(fixed, 28);
        const std::size_t extra_length = le16(fixed, 30);
        const std::size_t comment_length = le16(fixed, 32);
        const std::size_t record_length = directory_entry_size + name_length + extra_length + comment_length;
        if (bytes.size() - at < record_length)
            return broken("central directory entry runs past the directory" + where);
        if (le16(fixed, 34) != 0) return broken("entry lies on another disk" + where);

        ZipDirectoryEntry entry;
        // The high byte names the system the entry was made on, which decides how
        // external_attributes are to be read; the low byte, a version, is dropped.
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
        // The three comparisons are made on the 32-bit values before the call, so they still hold
        // while the call overwrites those fields.
        if (auto read = read_extra_fields(extra, raw_name, entry, entry.size == 0xFFFFFFFF,
                                          entry.compressed_size == 0xFFFFFFFF,
                                          entry.local_header_offset == 0xFFFFFFFF, unicode_name);
            !read) {
            return broken(read.error() + where);
        }
        // The UTF-8 flag wins, then a matching Unicode Path field, then code page 437. Only a
        // flagged name can fail.
        if ((entry.flags & utf8_flag) != 0) {
            if (!is_valid_utf8(raw_name))
                return broken("entry name flagged UTF-8 is not valid UTF-8" + where);
            entry.name = std::string(raw_name);
        } else if (unicode_name) {
            entry.name = std::move(*unicode_name);
        } else {
            entry.name = cp437_to_utf8(raw_name);
        }
        // Each test protects the subtraction in the next. With the directory at 1000 and an entry
        // at 900, the 30-byte fixed header leaves at most 70 bytes of compressed data.
        if (entry.local_header_offset > location.offset ||
            location.offset - entry.local_header_offset < kZipLocalHeaderSize + name_length ||
            entry.compressed_size > location.offset - entry.local_header_offset - kZipLocalHeaderSize) {
            return broken("entry data lies outside the archive's data" + where);
        }
        entries.push_back(std::move(entry));
        at += record_length;
    }
    // Catches an entry count that is too low, which would otherwise silently drop the remaining
    // entries.
    if (at != bytes.size()) return broken("central directory holds more than its entry count");
    return entries;
}

// Distance from the start of a local header to its data. The header's own lengths are used, since
// its extra field may differ from the directory's; only the fixed part has to be in `header`.
runtime::Result<std::uint64_t> local_header_length(std::string_view header) {
    if (header.size() < kZipLocalHeaderSize) return broken("local header is cut short");
    if (le32(header, 0) != local_header_signature) return broken("bad local header signature");
    return kZipLocalHeaderSize + le16(header, 26) + le16(header, 28);
}

// Each span runs from an entry's local header to the next one in the archive, so it also takes in
// whatever lies between, such as a data descriptor. The result has the order of `entries`.
runtime::Result<std::vector<ZipEntrySpan>> entry_spans(const std::vector<ZipDirectoryEntry>& entries,
                                                       std::uint64_t directory_offset) {
    // Indexes are sorted instead of entries, so that each span can be stored at its entry's own
    // position.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, {}, [&](std::size_t i) { return entries[i].local_header_offset; });
    std::vector<ZipEntrySpan> spans(entries.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& entry = entries[order[k]];
        // The last entry ends at the directory. Headers at 0 and 500 with the directory at 900
        // give lengths of 500 and 400.
        const std::uint64_t end =
            k + 1 < order.size() ? entries[order[k + 1]].local_header_offset : directory_offset;
        // Two entries with the same offset end up here with a length of zero; the test also keeps
        // the next subtraction from wrapping.
        if (end <= entry.local_header_offset) return broken("two entries share their bytes");
        const std::uint64_t length = end - entry.local_header_offset;
        if (length < kZipLocalHeaderSize || length - kZipLocalHeaderSize < entry.compressed_size) {
            return broken("entry data overlaps the next entry");
        }
        spans[order[k]] = ZipEntrySpan{entry.local_header_offset, length};
    }
    return spans;
}

}  // namespace downloader
