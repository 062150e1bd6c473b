// The client ZIP archive, written entry by entry straight from the files: each local header, then the
// entry's Deflate data compressed from the one read that also digests it, the header's sizes and CRC-32
// filled in afterwards; the central directory is kept as its bytes and written last.
#include "publisher/client_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "downloader/inventory/md5.h"
#include "downloader/inventory/sha256.h"

namespace publisher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view archive_failed = "Failed to write archive: ";
constexpr const char* not_regular = "not a regular file";
// The Unix mode of a symbolic link with permissions 0777. add_link puts it in the high 16 bits of
// the external attributes, where an archive made by Unix keeps an entry's mode.
constexpr std::uint32_t link_mode = 0120777;

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t utf8_flag = 0x0800;
// Made by Unix (3), ZIP format version 6.3; needed: 2.0 for Deflate, 1.0 for stored, 4.5 for ZIP64.
constexpr std::uint16_t version_made_by = (3u << 8) | 63u;
constexpr std::uint16_t version_deflate = 20;
constexpr std::uint16_t version_stored = 10;
constexpr std::uint16_t version_zip64 = 45;
constexpr std::uint16_t zip64_extra_id = 0x0001;
// In a 32-bit size or offset field, all ones means that the real value is in the ZIP64 data. The
// value 0xFFFFFFFF itself therefore counts as too large, which is why the tests below use >= and
// not >.
constexpr std::uint32_t all_ones32 = 0xFFFFFFFFu;
constexpr std::uint16_t all_ones16 = 0xFFFFu;
// The fixed part of a local header, before the name. end_entry uses it to find the ZIP64 sizes
// again, so it must equal the bytes begin_entry puts before the name.
constexpr std::size_t local_header_size = 30;
// A file this large may pass 4 GiB once compressed (Deflate adds a few bytes per stored block), so its local
// header carries ZIP64 sizes from the start.
constexpr std::uint64_t zip64_local_threshold = 0xF0000000u;

constexpr std::size_t read_size = std::size_t{256} << 10;
constexpr std::size_t output_size = std::size_t{1} << 20;

std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

// Low byte first, as ZIP stores numbers: 0x0800 becomes the bytes 00 08.
void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

// Low byte first, so local_header_signature comes out as 50 4B 03 04, the familiar "PK" start.
void put32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put64(std::string& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Overwrites four bytes in place, where put32 appends; the caller provides the room.
void set32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void set64(char* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Fits a value into a 32-bit field or gives the ZIP64 marker. A caller that gets the marker must
// also store the full value in a ZIP64 field, so both have to use the same limit.
std::uint32_t narrow32(std::uint64_t value) {
    return value >= all_ones32 ? all_ones32 : static_cast<std::uint32_t>(value);
}

// A pure ASCII name leaves the flag clear. The cast matters where char is signed: bytes from 0x80
// up would be negative and the comparison would miss them.
bool needs_utf8_flag(std::string_view name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// MS-DOS date and time of `when` in local time, as ZIP headers keep it (1980 at the earliest).
std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::time_t when) {
    std::tm local{};
    // tm_year counts from 1900, so 80 is 1980. Earlier or unconvertible times become midnight on 1
    // January 1980, since day and month count from 1 and a zero date would be no date.
    if (::localtime_r(&when, &local) == nullptr || local.tm_year < 80) return {(0u << 9) | (1u << 5) | 1u, 0};
    // Seven bits of year since 1980, four of month, five of day: 15 March 2024 gives (44 << 9) |
    // (3 << 5) | 15 = 0x586F.
    const auto date =
        static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    // Five bits are left for the seconds, so they are kept in steps of two: 31 seconds is stored
    // as 15 and reads back as 30.
    const auto time =
        static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    return {date, time};
}

// Closes its descriptor at the end of the scope. An owner that closes it earlier must leave -1
// here, as write_client_archive does, or it would be closed twice.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// What an entry's headers say beyond its name.
struct EntryFields {
    // The name flag, date, time and attributes are set before the entry begins; the CRC-32 and
    // sizes are known only once its data has been written, and end_entry takes them from here.
    std::uint16_t method = method_deflate;
    std::uint16_t flags = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint32_t external_attributes = 0;
};

// Writes entries strictly one after another: begin_entry, the data, end_entry, and after the last
// entry finish() once. Offsets count from zero, so `fd` must be at the start of an empty file; the
// writer does not close it. After a failure the output holds a partial entry and has to be
// discarded.
class ArchiveWriter {
  public:
    // `directory_bytes`: what the central directory will hold, taken at once rather than grown to.
    ArchiveWriter(int fd, std::size_t directory_bytes) : fd_(fd), output_(output_size) {
        directory_.reserve(directory_bytes);
    }
    // Only the compressor is released here. Bytes still held in output_ are not written, so an
    // archive without a successful finish() is incomplete.
    ~ArchiveWriter() {
        if (deflating_) deflateEnd(&stream_);
    }
    // A copy would share the compressor's state and end it a second time.
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // One regular file, read once from `source`: compressed, CRC-32, MD5 and SHA-256 from the same pieces.
    runtime::Result<FileDigests> add_file(const ArchiveItem& item, int source, const struct stat& status,
                                          const fs::path& path) {
        // The compressor is set up for the first file and only reset for later ones, which saves
        // allocating its state for each entry. Negative window bits select raw Deflate without the
        // zlib header and trailer, as ZIP entries require.
        if (!deflating_) {
            if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
                Z_OK)
                return fail("cannot start the compressor");
            deflating_ = true;
        } else if (deflateReset(&stream_) != Z_OK) {
            return fail("cannot restart the compressor");
        }
        EntryFields fields = file_fields(item, status);
        // The header is written before the compressed size is known, so the choice rests on the
        // file's size now. The threshold lies 256 MiB below 4 GiB to leave room for data that
        // grows when compressed.
        const bool zip64_local = static_cast<std::uint64_t>(status.st_size) >= zip64_local_threshold;
        if (auto begun = begin_entry(item.name, fields, zip64_local); !begun)
            return runtime::fail(begun.error());

        downloader::Md5 md5;
        downloader::Sha256 sha256;
        FileDigests digests;
        uLong crc = crc32_z(0, nullptr, 0);
        // Allocated for the first file and reused; the contents are left unset because read()
        // fills what is used.
        if (!input_) input_ = std::make_unique_for_overwrite<std::uint8_t[]>(read_size);
        bool ended = false;
        while (!ended) {
            const ssize_t got = ::read(source, input_.get(), read_size);
            if (got < 0) {
                if (errno == EINTR) continue;
                return runtime::fail(std::string(kUnreadable) + path.string() + ": " + os_error_text(errno));
            }
            // The empty read at the end still goes through the loop body: compress() needs that
            // last call to finish the stream. An empty file takes just this one pass and still
            // gets a valid Deflate stream.
            ended = got == 0;
            const std::span<const std::byte> piece(reinterpret_cast<const std::byte*>(input_.get()),
                                                   static_cast<std::size_t>(got));
            md5.update(piece);
            sha256.update(piece);
            crc = crc32_z(crc, input_.get(), static_cast<std::size_t>(got));
            // Counts the bytes actually read, not st_size, so the headers match the stored data
            // even if the file changed length meanwhile.
            digests.size += static_cast<std::uint64_t>(got);
            if (auto done = compress(input_.get(), static_cast<std::size_t>(got), ended); !done)
                return runtime::fail(done.error());
        }
        fields.crc = static_cast<std::uint32_t>(crc);
        fields.size = digests.size;
        if (auto ended_entry = end_entry(item.name, fields, zip64_local); !ended_entry)
            return runtime::fail(ended_entry.error());
        digests.md5 = md5.finish();
        digests.sha256 = sha256.finish();
        return digests;
    }

    // A symbolic link: its target, stored.
    runtime::Status add_link(const ArchiveItem& item) {
        EntryFields fields;
        fields.method = method_stored;
        fields.flags = needs_utf8_flag(item.name) ? utf8_flag : 0;
        // No file status is taken for a link, so the entry carries the time of writing.
        std::tie(fields.date, fields.time) = dos_date_time(std::time(nullptr));
        fields.external_attributes = link_mode << 16;
        // `item.link_target` must be set; write_items checks it before calling.
        const std::string& target = *item.link_target;
        if (auto begun = begin_entry(item.name, fields, false); !begun) return begun;
        if (auto put = put_bytes(target.data(), target.size()); !put) return put;
        fields.crc = static_cast<std::uint32_t>(
            crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(target.data()), target.size()));
        fields.size = target.size();
        return end_entry(item.name, fields, false);
    }

    // A file cut into chunks: its Deflate data with a sync flush after each block and chunk (chunked_entry.h).
    runtime::Status add_chunked(const ArchiveItem& item, const struct stat& status) {
        // `item.chunked` must not be null. The data is read through its own `source` path by
        // write_chunked_deflate, which also records the compressed lengths and blocks in it.
        ChunkedFile& chunked = *item.chunked;
        EntryFields fields = file_fields(item, status);
        const bool zip64_local = chunked.size >= zip64_local_threshold;
        if (auto begun = begin_entry(item.name, fields, zip64_local); !begun) return begun;
        // Going through put_bytes moves offset() along, which is how end_entry learns the
        // compressed size.
        auto written = write_chunked_deflate(chunked, [&](std::span<const std::uint8_t> bytes) {
            return put_bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
        if (!written) return written;
        // Both values come from the time the file was cut. They still hold here because
        // write_chunked_deflate fails if a chunk's digest no longer matches.
        fields.crc = chunked.crc32;
        fields.size = chunked.size;
        return end_entry(item.name, fields, zip64_local);
    }

    // The central directory and the end records (ZIP64 ones where needed), then everything to the file.
    runtime::Status finish() {
        // Must be taken before the directory is appended, since offset() moves with each byte put.
        const std::uint64_t directory_offset = offset();
        if (auto put = put_bytes(directory_.data(), directory_.size()); !put) return put;
        const std::uint64_t directory_size = directory_.size();
        // Gives the directory's memory back; clear() would keep it. Its size has been saved above.
        std::string().swap(directory_);
        std::string tail;
        // Only limits of the end record count here. An entry with ZIP64 sizes does not by itself
        // require these records, as its own headers carry them.
        const bool zip64 =
            entries_ >= all_ones16 || directory_size >= all_ones32 || directory_offset >= all_ones32;
        if (zip64) {
            // The locator below has to point at the ZIP64 end record, which starts here, right
            // after the directory.
            const std::uint64_t record_offset = offset();
            put32(tail, zip64_end_signature);
            put64(tail, 44);  // the record's size after this field
            put16(tail, version_made_by);
            put16(tail, version_zip64);
            // This disk's number and the disk the directory starts on, both zero for an archive in
            // one piece.
            put32(tail, 0);
            put32(tail, 0);
            // Written twice: the entries on this disk and the entries in total.
            put64(tail, entries_);
            put64(tail, entries_);
            put64(tail, directory_size);
            put64(tail, directory_offset);
            // A fixed-size locator just before the ordinary end record, so that a reader searching
            // from the file's end can find the ZIP64 record: its disk, its offset and the number
            // of disks.
            put32(tail, zip64_locator_signature);
            put32(tail, 0);
            put64(tail, record_offset);
            put32(tail, 1);
        }
        // Written in both cases. With ZIP64, each field that is too small holds all ones and sends
        // the reader to the record above, while those that fit keep their true value.
        put32(tail, end_signature);
        put16(tail, 0);
        put16(tail, 0);
        const auto count = static_cast<std::uint16_t>(entries_ >= all_ones16 ? all_ones16 : entries_);
        put16(tail, count);
        put16(tail, count);
        put32(tail, narrow32(directory_size));
        put32(tail, narrow32(directory_offset));
        // No archive comment follows, so the file ends with this field.
        put16(tail, 0);
        if (auto put = put_bytes(tail.data(), tail.size()); !put) return put;
        return flush();
    }

  private:
    // Returns the bare error, which converts to a Status as well as to add_file's Result.
    static std::unexpected<std::string> fail(std::string_view description) {
        return runtime::fail(std::string(archive_failed) + std::string(description));
    }

    // The time comes from the file, but the permissions come from the item. The mask keeps other
    // bits out of the file type: 0644 gives 0100644, or 0x81A40000 once shifted.
    EntryFields file_fields(const ArchiveItem& item, const struct stat& status) const {
        EntryFields fields;
        fields.flags = needs_utf8_flag(item.name) ? utf8_flag : 0;
        std::tie(fields.date, fields.time) = dos_date_time(status.st_mtime);
        fields.external_attributes = (S_IFREG | (item.permissions & 07777u)) << 16;
        return fields;
    }

    // The position of the next byte in the archive, whether or not the bytes before it have left
    // the buffer.
    std::uint64_t offset() const { return flushed_ + held_; }

    // The local header, its sizes and CRC-32 left for end_entry.
    runtime::Status begin_entry(const std::string& name, const EntryFields& fields, bool zip64_local) {
        // The header keeps the name's length in 16 bits, so 65535 bytes is the longest that fits.
        if (name.size() > all_ones16) return fail("name too long: " + name);
        header_offset_ = offset();
        std::string header;
        header.reserve(local_header_size + name.size() + 20);
        put32(header, local_header_signature);
        put16(header, zip64_local ? version_zip64 : version_needed(fields));
        put16(header, fields.flags);
        put16(header, fields.method);
        put16(header, fields.time);
        put16(header, fields.date);
        // CRC-32, compressed size and size, at bytes 14, 18 and 22 of the header. No data
        // descriptor follows the data, so end_entry must come back and fill these in.
        put32(header, 0);
        put32(header, zip64_local ? all_ones32 : 0);
        put32(header, zip64_local ? all_ones32 : 0);
        put16(header, static_cast<std::uint16_t>(name.size()));
        put16(header, zip64_local ? 20 : 0);
        header += name;
        if (zip64_local) {
            put16(header, zip64_extra_id);
            put16(header, 16);
            // Room for the size and then the compressed size, in that order; the local header
            // needs both even if only one is large.
            put64(header, 0);
            put64(header, 0);
        }
        data_offset_ = header_offset_ + header.size();
        return put_bytes(header.data(), header.size());
    }

    static std::uint16_t version_needed(const EntryFields& fields) {
        return fields.method == method_stored ? version_stored : version_deflate;
    }

    // Fills in the local header's CRC-32 and sizes, and keeps the entry's directory record.
    runtime::Status end_entry(const std::string& name, EntryFields& fields, bool zip64_local) {
        // Everything put since the local header is the entry's data, so nothing else may be
        // written before this point. The patches below do not move offset().
        fields.compressed = offset() - data_offset_;
        // Reached when a file grew while it was read. The header was written without ZIP64 room,
        // and inserting it now would mean moving all the data behind it.
        if (!zip64_local && (fields.compressed >= all_ones32 || fields.size >= all_ones32))
            return fail("entry grew past 4 GiB without ZIP64 sizes: " + name);
        char patch[12];
        set32(patch, fields.crc);
        set32(patch + 4, zip64_local ? all_ones32 : static_cast<std::uint32_t>(fields.compressed));
        set32(patch + 8, zip64_local ? all_ones32 : static_cast<std::uint32_t>(fields.size));
        if (auto patched = patch_at(header_offset_ + 14, patch, sizeof patch); !patched) return patched;
        if (zip64_local) {
            char sizes[16];
            set64(sizes, fields.size);
            set64(sizes + 8, fields.compressed);
            // Skips the fixed header, the name and the extra field's id and length: for a header
            // at 1000 and a name of 10 bytes, 1000 + 30 + 10 + 4 = 1044.
            const std::uint64_t extra_at = header_offset_ + local_header_size + name.size() + 4;
            if (auto patched = patch_at(extra_at, sizes, sizeof sizes); !patched) return patched;
        }

        // Unlike the local header, the directory holds only the values whose 32-bit field is all
        // ones, and readers rely on this order. A small entry that starts past 4 GiB gets just its
        // offset: 8 bytes, or 12 with id and length.
        std::string extra;
        if (fields.size >= all_ones32) put64(extra, fields.size);
        if (fields.compressed >= all_ones32) put64(extra, fields.compressed);
        if (header_offset_ >= all_ones32) put64(extra, header_offset_);
        const bool zip64 = !extra.empty() || zip64_local;
        put32(directory_, central_header_signature);
        put16(directory_, version_made_by);
        put16(directory_, zip64 ? version_zip64 : version_needed(fields));
        put16(directory_, fields.flags);
        put16(directory_, fields.method);
        put16(directory_, fields.time);
        put16(directory_, fields.date);
        put32(directory_, fields.crc);
        put32(directory_, narrow32(fields.compressed));
        put32(directory_, narrow32(fields.size));
        put16(directory_, static_cast<std::uint16_t>(name.size()));
        put16(directory_, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
        // No comment, disk zero and no internal attributes.
        put16(directory_, 0);
        put16(directory_, 0);
        put16(directory_, 0);
        put32(directory_, fields.external_attributes);
        put32(directory_, narrow32(header_offset_));
        directory_ += name;
        if (!extra.empty()) {
            put16(directory_, zip64_extra_id);
            put16(directory_, static_cast<std::uint16_t>(extra.size()));
            directory_ += extra;
        }
        ++entries_;
        return {};
    }

    // Compresses straight into the free end of output_, with no copy between. `last` must be true
    // exactly once per entry, with its final piece, which may be empty.
    runtime::Status compress(const std::uint8_t* bytes, std::size_t size, bool last) {
        stream_.next_in = const_cast<Bytef*>(bytes);
        stream_.avail_in = static_cast<uInt>(size);
        int status = Z_OK;
        // Goes on while input is left, while the output was filled to the end, since more may be
        // waiting inside the compressor, and at the end until the stream is closed.
        do {
            // deflate() can make no progress without output space, so a full buffer is written out
            // first.
            if (held_ == output_.size())
                if (auto flushed = flush(); !flushed) return flushed;
            stream_.next_out = reinterpret_cast<Bytef*>(output_.data() + held_);
            stream_.avail_out = static_cast<uInt>(output_.size() - held_);
            const uInt room = stream_.avail_out;
            status = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
            // A pass that finds nothing to do returns Z_BUF_ERROR, which is harmless: it happens
            // when the previous pass filled the buffer exactly. Only a broken stream state counts
            // as failure.
            if (status == Z_STREAM_ERROR) return fail("compression failed");
            held_ += room - stream_.avail_out;
        } while (stream_.avail_in > 0 || stream_.avail_out == 0 || (last && status != Z_STREAM_END));
        return {};
    }

    runtime::Status put_bytes(const char* bytes, std::size_t size) {
        while (size > 0) {
            // Flushes only when more bytes need room, so a small entry's header is often still in
            // memory when end_entry patches it.
            if (held_ == output_.size())
                if (auto flushed = flush(); !flushed) return flushed;
            const std::size_t take = std::min(size, output_.size() - held_);
            std::memcpy(output_.data() + held_, bytes, take);
            held_ += take;
            bytes += take;
            size -= take;
        }
        return {};
    }

    // Bytes already written: rewritten in the buffer, or in the file when they left it.
    runtime::Status patch_at(std::uint64_t at, const char* bytes, std::size_t size) {
        // Goes byte by byte because a range may straddle the flushed part. With 1048576 bytes
        // flushed, 12 bytes at 1048570 put six in the file and six at the buffer's start. The
        // range must lie before offset().
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint64_t place = at + i;
            // pwrite leaves the file position alone, so the next flush still appends at the end.
            if (place >= flushed_) {
                output_[static_cast<std::size_t>(place - flushed_)] = bytes[i];
            } else if (::pwrite(fd_, bytes + i, 1, static_cast<off_t>(place)) != 1) {
                return fail(os_error_text(errno));
            }
        }
        return {};
    }

    runtime::Status flush() {
        std::size_t done = 0;
        // write() may take only part of the buffer, so the rest is offered again until all is out.
        while (done < held_) {
            const ssize_t written = ::write(fd_, output_.data() + done, held_ - done);
            if (written < 0) {
                if (errno == EINTR) continue;
                return fail(os_error_text(errno));
            }
            done += static_cast<std::size_t>(written);
        }
        // Both change together, which keeps offset() the same across a flush.
        flushed_ += held_;
        held_ = 0;
        return {};
    }

    int fd_;
    // Keeps its size of output_size for the writer's life; held_ says how much of it is in use.
    std::vector<char> output_;
    std::size_t held_ = 0;       // bytes in output_, not yet written
    std::uint64_t flushed_ = 0;  // bytes written to the file
    std::uint64_t header_offset_ = 0;
    std::uint64_t data_offset_ = 0;
    std::uint64_t entries_ = 0;
    std::string directory_;  // the central directory's records so far
    std::unique_ptr<std::uint8_t[]> input_;
    // Zeroed so that zlib uses its default allocators when the compressor is set up.
    z_stream stream_{};
    bool deflating_ = false;
};

// The regular file `path`, opened without following a link at its end and without blocking on a FIFO.
runtime::Result<int> open_source(const fs::path& path, struct stat& status) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return runtime::fail(os_error_text(errno));
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int code = errno;
        const bool folder = S_ISDIR(status.st_mode);
        ::close(fd);
        // A folder gets the system's own text for it, which says more than not_regular.
        if (folder) return runtime::fail(os_error_text(EISDIR));
        return runtime::fail(S_ISREG(status.st_mode) ? os_error_text(code) : std::string(not_regular));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The caller owns the descriptor from here on.
    return fd;
}

// Writes the items in the given order and stops at the first failure. `digested` is called only
// for plain files, once their entry is complete; links and chunked files are not reported.
runtime::Status write_items(ArchiveWriter& writer, const fs::path& root,
                            const std::vector<ArchiveItem>& items, const FileDigested& digested) {
    for (const ArchiveItem& item : items) {
        // Tested before anything is opened, so a link whose target does not exist can still be
        // archived.
        if (item.link_target) {
            if (auto added = writer.add_link(item); !added) return added;
            continue;
        }
        const fs::path path = root / item.name;
        struct stat status {};
        auto opened = open_source(path, status);
        if (!opened) return runtime::fail(std::string(kUnreadable) + path.string() + ": " + opened.error());
        // Closed at the end of each round, so only one source opened here is held at a time.
        Descriptor source{*opened};
        // The file opened above only provides the status and proves that the path is a readable
        // regular file; the data is read through a second descriptor.
        if (item.chunked != nullptr) {
            if (auto added = writer.add_chunked(item, status); !added) return added;
            continue;
        }
        auto added = writer.add_file(item, source.fd, status, path);
        if (!added) return runtime::fail(added.error());
        digested(item, std::move(*added));
    }
    return writer.finish();
}

}  // namespace

// Builds the archive under a temporary name and renames it when complete, so `archive` is either
// what it was before or the whole new file.
runtime::Status write_client_archive(const fs::path& archive, const fs::path& root,
                                     const std::vector<ArchiveItem>& items, const FileDigested& digested) {
    // Appended to the full name, so "client.zip" becomes "client.zip.partial" in the same
    // directory, where a rename stays within one file system.
    fs::path partial = archive;
    partial += ".partial";
    // Truncation removes what an interrupted run may have left. The file is not opened for
    // appending, because on Linux pwrite would then ignore its offset and patch_at would add to
    // the end.
    Descriptor out{::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (out.fd < 0) return runtime::fail(std::string(archive_failed) + os_error_text(errno));
    runtime::Status written;
    try {
        // A record is 46 bytes and the name; ZIP64 fields are added only for entries past 4 GiB.
        std::size_t directory_bytes = 0;
        for (const ArchiveItem& item : items) directory_bytes += 46 + item.name.size();
        ArchiveWriter writer(out.fd, directory_bytes);
        written = write_items(writer, root, items, digested);
    } catch (const std::bad_alloc&) {
        written = runtime::fail(std::string(archive_failed) + os_error_text(ENOMEM));
    }
    // Closed by hand because close() can report a late write error that the destructor would drop.
    // The exchange leaves -1 behind, so the destructor does not close it again.
    if (written && ::close(std::exchange(out.fd, -1)) != 0)
        written = runtime::fail(std::string(archive_failed) + os_error_text(errno));
    if (written && ::rename(partial.c_str(), archive.c_str()) != 0)
        written = runtime::fail(std::string(archive_failed) + os_error_text(errno));
    // Reached after a failure at any step above; an existing archive has not been touched.
    if (!written) ::unlink(partial.c_str());
    return written;
}

}  // namespace publisher
