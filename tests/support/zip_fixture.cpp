// Test archive writers: libzip for the methods it compresses, a byte-level writer for crafted entries, 7z for
// the rest.
#include "zip_fixture.h"

#include <lzma.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "temp_dir.h"

namespace test_support {
namespace fs = std::filesystem;
namespace {

// Builds ZIP archives for tests along three routes. One hands whole contents to libzip, which
// compresses them when the archive is closed. Another has the entry builders compress a content
// and record its CRC and plain size in a RawZipEntry, which the raw writer then lays out byte by
// byte without checking it, so tests can alter fields in between. The third runs 7z over a staging
// folder, and the Deflate64 helper cuts the compressed bytes out of such an archive. Two
// generators supply repeatable content.
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t method_lzma = 14;
constexpr std::uint16_t method_zstd = 93;

std::int32_t libzip_method(ZipMethod method) {
    switch (method) {
        case ZipMethod::stored:
            return ZIP_CM_STORE;
        case ZipMethod::deflate:
            return ZIP_CM_DEFLATE;
        case ZipMethod::bzip2:
            return ZIP_CM_BZIP2;
    }
    // Reached only by a value outside the enumerators, which is then stored uncompressed.
    return ZIP_CM_STORE;
}

// Appends the low 16 bits, low byte first as ZIP headers want them: 0x1234 becomes 34 12. Higher
// bits are dropped.
void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

void write_zip(const fs::path& archive, const std::vector<ZipEntrySpec>& entries) {
    int error = 0;
    zip_t* writer = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (writer == nullptr) throw std::runtime_error("zip_open failed for " + archive.string());
    for (const auto& entry : entries) {
        // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
        // contents must stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(writer, entry.content.data(), entry.content.size(), 0);
        zip_int64_t index =
            source == nullptr ? -1 : zip_file_add(writer, entry.name.c_str(), source, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            // A successful zip_file_add takes over the source; after a failure it is still ours to
            // free.
            zip_source_free(source);
            // Copied before zip_discard, which frees the message along with the archive.
            std::string text = zip_strerror(writer);
            zip_discard(writer);
            throw std::runtime_error("zip_file_add failed for " + entry.name + ": " + text);
        }
        auto at = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(writer, at, libzip_method(entry.method), 0);
        // The mode sits in the upper half of the attributes: 0100644 is 0x81A4 and becomes
        // 0x81A40000. Without a mode, libzip's default attributes stay.
        if (entry.unix_mode)
            zip_file_set_external_attributes(writer, at, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
    }
    // Compression and writing happen here, so errors in them surface only now. A failed close
    // leaves the handle open, hence the discard.
    if (zip_close(writer) != 0) {
        std::string text = zip_strerror(writer);
        zip_discard(writer);
        throw std::runtime_error("zip_close failed: " + text);
    }
}

std::uint32_t crc32_of(const std::string& content) {
    auto crc = crc32_z(0, nullptr, 0);
    return static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(content.data()), content.size()));
}

RawZipEntry stored_entry(std::string name, const std::string& content) {
    return {std::move(name), content, 0, crc32_of(content), content.size()};
}

RawZipEntry deflate_entry(std::string name, const std::string& content) {
    z_stream stream{};
    // Negative window bits give a raw stream without zlib header and checksum, which is what ZIP
    // method 8 holds; 15 means a 32 KiB window.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The bound depends on the stream's settings, so it is asked for after the init. With that
    // much room a single deflate call can finish.
    std::string data(deflateBound(&stream, content.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(data.data());
    stream.avail_out = static_cast<uInt>(data.size());
    int result = deflate(&stream, Z_FINISH);
    data.resize(stream.total_out);
    deflateEnd(&stream);
    // Checked after deflateEnd, so that the stream's memory is freed on failure too.
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return {std::move(name), data, method_deflate, crc32_of(content), content.size()};
}

RawZipEntry zstd_entry(std::string name, const std::string& content) {
    std::string data(ZSTD_compressBound(content.size()), '\0');
    std::size_t size = ZSTD_compress(data.data(), data.size(), content.data(), content.size(), 3);
    if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress failed");
    data.resize(size);
    return {std::move(name), data, method_zstd, crc32_of(content), content.size()};
}

RawZipEntry lzma_entry(std::string name, const std::string& content, bool end_marker) {
    lzma_options_lzma options{};
    // This call returns true when the preset is not supported.
    if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma_lzma_preset failed");
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint8_t properties[5];
    if (lzma_properties_encode(&filters[0], properties) != LZMA_OK)
        throw std::runtime_error("lzma props failed");
    // The extended filter encodes the same LZMA1 data but lets ext_flags decide whether the end
    // marker is written.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    options.ext_size_low = static_cast<std::uint32_t>(content.size());
    // Widened before the shift, because shifting a 32-bit size_t by 32 would be undefined.
    options.ext_size_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(content.size()) >> 32);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder failed");
    // The ZIP LZMA header: two version bytes, then the size of the properties, 5, as a 16-bit
    // number. The character list keeps the final zero byte, which a plain string literal would
    // lose.
    std::string data = {'\x10', '\x02', '\x05', '\x00'};
    data.append(reinterpret_cast<const char*>(properties), sizeof properties);
    std::size_t header_size = data.size();
    // Room for data that grows, as one lzma_code call must finish: 1000 bytes of content get 1000
    // + 500 + 4096 = 5596 after the header.
    data.resize(header_size + content.size() + content.size() / 2 + 4096);
    stream.next_in = reinterpret_cast<const std::uint8_t*>(content.data());
    stream.avail_in = content.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(data.data() + header_size);
    stream.avail_out = data.size() - header_size;
    lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    // total_out counts the encoder's output alone, so the 9 header bytes are added.
    data.resize(header_size + stream.total_out);
    lzma_end(&stream);
    if (result != LZMA_STREAM_END) throw std::runtime_error("lzma_code failed");
    RawZipEntry entry{std::move(name), data, method_lzma, crc32_of(content), content.size()};
    entry.flags = end_marker ? 0x0002 : 0;
    return entry;
}

// Builds the central directory alongside the local records, since each directory record needs the
// offset at which its local header began. Sizes and offsets are cut to 32 bits and the entry count
// to 16.
void write_raw_zip(const fs::path& archive, const std::vector<RawZipEntry>& entries) {
    std::string out;
    std::string directory;
    for (const auto& entry : entries) {
        // Taken before the header is appended. A first entry with a 1-byte name and 5 data bytes
        // takes 30 + 1 + 5, so the second starts at 36.
        auto offset = static_cast<std::uint32_t>(out.size());
        auto name_size = static_cast<std::uint32_t>(entry.name.size());
        auto data_size = static_cast<std::uint32_t>(entry.data.size());
        auto size = static_cast<std::uint32_t>(entry.size);
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, entry.flags);
        put16(out, entry.method);
        put32(out, 0);  // time and date
        put32(out, entry.crc);
        put32(out, data_size);
        put32(out, size);
        put16(out, name_size);
        // No extra field here: central_extra goes into the directory record alone.
        put16(out, 0);
        out += entry.name;
        out += entry.data;

        put32(directory, 0x02014b50);
        // The host is the upper byte and the ZIP version 2.0 the lower: host 3 gives 0x0314.
        put16(directory, static_cast<std::uint32_t>(entry.host) << 8 | 20);
        put16(directory, 20);
        put16(directory, entry.flags);
        put16(directory, entry.method);
        put32(directory, 0);
        put32(directory, entry.crc);
        put32(directory, data_size);
        put32(directory, size);
        put16(directory, name_size);
        put16(directory, static_cast<std::uint32_t>(entry.central_extra.size()));
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, entry.external_attributes);
        put32(directory, offset);
        directory += entry.name;
        directory += entry.central_extra;
    }
    // Must be read before the directory is appended, while the size still marks its start.
    auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same in a
    // single-part archive.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    write_file(archive, out);
}

void write_zip_with_7z(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& method) {
    // Beside the archive and named after it: a.zip is packed from a.zip.files.
    fs::path staging = archive.parent_path() / (archive.filename().string() + ".files");
    fs::create_directories(staging);
    std::string names;
    for (const auto& [name, content] : files) {
        write_file(staging / name, content);
        names += " " + shell_quote(name);
    }
    // The cd makes 7z store names relative to the staging folder, which is why the archive path
    // has to be absolute. The -- keeps a name starting with a dash from being read as an option.
    // The method goes in unquoted, so it must be a plain word.
    std::string command = "cd " + shell_quote(staging.string()) + " && /usr/bin/7z a -tzip -mm=" + method +
                          " " + shell_quote(fs::absolute(archive).string()) + " --" + names +
                          " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("7z failed: " + command);
    fs::remove_all(staging);
}

std::string deflate64_with_7z(const fs::path& work_folder, const std::string& content) {
    fs::path archive = work_folder / "deflate64-source.zip";
    write_zip_with_7z(archive, {{"data.bin", content}}, "Deflate64");
    int error = 0;
    // Declared before the file handle, so it is destroyed after it: the entry closes first, then
    // the archive is dropped unchanged.
    std::unique_ptr<zip_t, decltype(&zip_discard)> reader(zip_open(archive.c_str(), ZIP_RDONLY, &error),
                                                          zip_discard);
    if (!reader) throw std::runtime_error("cannot open the 7z archive");
    // ZIP_FL_COMPRESSED hands out the stored bytes as they are, so libzip need not be able to
    // decode Deflate64. Index 0 is data.bin, the one file packed.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen_index(reader.get(), 0, ZIP_FL_COMPRESSED), zip_fclose);
    if (!file) throw std::runtime_error("cannot open the 7z entry");
    std::string compressed;
    char chunk[65536];
    zip_int64_t got = 0;
    while ((got = zip_fread(file.get(), chunk, sizeof chunk)) > 0)
        compressed.append(chunk, static_cast<std::size_t>(got));
    if (got < 0) throw std::runtime_error("cannot read the 7z entry");
    return compressed;
}

// The standard fixes mt19937's output sequence, so a seed gives the same bytes with any standard
// library. Each byte is the low 8 bits of one draw.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string pack_bytes(std::size_t size, std::uint32_t seed) {
    std::string text;
    // The numbers repeat after 113 steps; the loop stops once there is enough for a 4096-byte
    // piece.
    for (int i = 0; text.size() < 4096; ++i) text += "tile " + std::to_string(i * 7 % 113) + " grass ";
    std::string out;
    // Whole pieces are added, even ones random and odd ones text, each random piece using the next
    // seed. For size 10000 and seed 5 that is random (5), text, random (6), 12288 bytes in all,
    // cut to 10000 below. Calls with nearby seeds therefore share random pieces at different
    // places.
    while (out.size() < size)
        out += (out.size() / 4096) % 2 == 0 ? random_bytes(4096, seed++) : text.substr(0, 4096);
    out.resize(size);
    return out;
}

}  // namespace test_support
