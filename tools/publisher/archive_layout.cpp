// Reading a ZIP archive's end records and central directory, bounded by the file and a named limit.
#include "publisher/archive_layout.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string_view>

namespace publisher {
namespace {

constexpr std::string_view cannot_read = "Cannot read the central directory of ";

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t directory_signature = 0x02014b50;
constexpr std::uint64_t end_record_bytes = 22;
constexpr std::uint64_t max_comment_bytes = 0xffff;
constexpr std::uint64_t zip64_locator_bytes = 20;
constexpr std::uint64_t zip64_end_bytes = 56;
constexpr std::uint64_t directory_header_bytes = 46;
constexpr std::uint16_t zip64_extra_id = 0x0001;

// Little-endian fields of a byte string, bounds-checked by the callers.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}
std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(little_endian(bytes, at, 2));
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(little_endian(bytes, at, 4));
}
std::uint64_t u64(std::string_view bytes, std::size_t at) {
    return little_endian(bytes, at, 8);
}

std::optional<std::string> read_at(std::ifstream& in, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(length, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    if (!in || static_cast<std::uint64_t>(in.gcount()) != length) return std::nullopt;
    return bytes;
}

struct DirectoryPlace {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// The end of central directory record, and the ZIP64 one when the locator before it points to one.
runtime::Result<DirectoryPlace> find_directory(std::ifstream& in, std::uint64_t archive_size) {
    if (archive_size < end_record_bytes) return runtime::fail("too short for a ZIP archive");
    const std::uint64_t tail_length =
        std::min(archive_size, end_record_bytes + max_comment_bytes + zip64_locator_bytes);
    const std::uint64_t tail_offset = archive_size - tail_length;
    const auto tail = read_at(in, tail_offset, tail_length);
    if (!tail) return runtime::fail("read failed");
    // The last record whose comment reaches exactly to the end of the file.
    std::optional<std::size_t> end;
    for (std::size_t at = tail->size() - end_record_bytes + 1; at-- > 0;) {
        if (u32(*tail, at) == end_signature && at + end_record_bytes + u16(*tail, at + 20) == tail->size()) {
            end = at;
            break;
        }
    }
    if (!end) return runtime::fail("no end of central directory record");
    if (u16(*tail, *end + 4) != 0 || u16(*tail, *end + 6) != 0 ||
        u16(*tail, *end + 8) != u16(*tail, *end + 10))
        return runtime::fail("archives on several disks are not read");
    DirectoryPlace place{u16(*tail, *end + 10), u32(*tail, *end + 12), u32(*tail, *end + 16)};

    if (*end >= zip64_locator_bytes && u32(*tail, *end - zip64_locator_bytes) == zip64_locator_signature) {
        const std::uint64_t zip64_offset = u64(*tail, *end - zip64_locator_bytes + 8);
        if (zip64_offset + zip64_end_bytes > tail_offset + *end - zip64_locator_bytes)
            return runtime::fail("ZIP64 end record lies outside the archive");
        const auto record = read_at(in, zip64_offset, zip64_end_bytes);
        if (!record || u32(*record, 0) != zip64_end_signature)
            return runtime::fail("no ZIP64 end of central directory record");
        if (u32(*record, 16) != 0 || u32(*record, 20) != 0 || u64(*record, 24) != u64(*record, 32))
            return runtime::fail("archives on several disks are not read");
        place = {u64(*record, 32), u64(*record, 40), u64(*record, 48)};
    }
    if (place.size > max_central_directory_bytes) return runtime::fail("central directory too large");
    if (place.offset > archive_size || place.size > archive_size - place.offset)
        return runtime::fail("central directory lies outside the archive");
    return place;
}

// The ZIP64 extra field replaces the 32-bit fields that hold 0xffffffff, in this order.
runtime::Status apply_zip64_extra(std::string_view extra, std::uint64_t& size, std::uint64_t& compressed,
                                  std::uint64_t& offset) {
    const bool need_size = size == 0xffffffff;
    const bool need_compressed = compressed == 0xffffffff;
    const bool need_offset = offset == 0xffffffff;
    if (!need_size && !need_compressed && !need_offset) return {};
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t id = u16(extra, at);
        const std::size_t length = u16(extra, at + 2);
        if (at + 4 + length > extra.size()) break;
        if (id == zip64_extra_id) {
            std::size_t field = at + 4;
            const std::size_t end = field + length;
            for (auto [needed, value] : {std::pair{need_size, &size}, std::pair{need_compressed, &compressed},
                                         std::pair{need_offset, &offset}}) {
                if (!needed) continue;
                if (field + 8 > end) return runtime::fail("ZIP64 extra field too short");
                *value = u64(extra, field);
                field += 8;
            }
            return {};
        }
        at += 4 + length;
    }
    return runtime::fail("ZIP64 extra field missing");
}

runtime::Result<std::vector<ArchiveEntryRecord>> read_entries(std::string_view directory,
                                                              std::uint64_t count) {
    std::vector<ArchiveEntryRecord> entries;
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < count; ++index) {
        if (at + directory_header_bytes > directory.size() || u32(directory, at) != directory_signature)
            return runtime::fail("damaged central directory header");
        const std::size_t name_length = u16(directory, at + 28);
        const std::size_t extra_length = u16(directory, at + 30);
        const std::size_t comment_length = u16(directory, at + 32);
        const std::size_t header_end =
            at + directory_header_bytes + name_length + extra_length + comment_length;
        if (header_end > directory.size()) return runtime::fail("damaged central directory header");
        ArchiveEntryRecord entry;
        entry.name = std::string(directory.substr(at + directory_header_bytes, name_length));
        entry.crc32 = u32(directory, at + 16);
        std::uint64_t compressed = u32(directory, at + 20);
        entry.size = u32(directory, at + 24);
        entry.external_attributes = u32(directory, at + 38);
        entry.offset = u32(directory, at + 42);
        const auto extra = directory.substr(at + directory_header_bytes + name_length, extra_length);
        if (auto applied = apply_zip64_extra(extra, entry.size, compressed, entry.offset); !applied)
            return runtime::fail(applied.error() + " for " + entry.name);
        entries.push_back(std::move(entry));
        at = header_end;
    }
    return entries;
}

}  // namespace

runtime::Result<ArchiveLayout> read_archive_layout(const std::filesystem::path& archive) {
    const auto failed = [&](const std::string& reason) {
        return runtime::fail(std::string(cannot_read) + archive.string() + ": " + reason);
    };
    std::ifstream in(archive, std::ios::binary | std::ios::ate);
    if (!in) return failed("cannot open the file");
    const auto end = in.tellg();
    if (end < 0) return failed("read failed");
    ArchiveLayout layout;
    layout.archive_size = static_cast<std::uint64_t>(end);

    const auto place = find_directory(in, layout.archive_size);
    if (!place) return failed(place.error());
    const auto directory = read_at(in, place->offset, place->size);
    if (!directory) return failed("read failed");
    auto entries = read_entries(*directory, place->entries);
    if (!entries) return failed(entries.error());
    layout.directory_offset = place->offset;
    layout.entries = std::move(*entries);

    // Each entry reaches to the next local header in file order; the last one to the central directory.
    std::vector<ArchiveEntryRecord*> by_offset;
    for (auto& entry : layout.entries) by_offset.push_back(&entry);
    std::ranges::sort(by_offset, {}, &ArchiveEntryRecord::offset);
    for (std::size_t i = 0; i < by_offset.size(); ++i) {
        const std::uint64_t next =
            i + 1 < by_offset.size() ? by_offset[i + 1]->offset : layout.directory_offset;
        if (by_offset[i]->offset >= next) return failed("entries overlap or lie outside the archive");
        by_offset[i]->span = next - by_offset[i]->offset;
    }
    return layout;
}

}  // namespace publisher
