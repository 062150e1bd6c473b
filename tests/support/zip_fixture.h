// ZIP archives built inside tests: through libzip's writer, written byte by byte, or packed by 7z.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

enum class ZipMethod { stored, deflate, bzip2 };

// One entry for libzip's writer.
struct ZipEntrySpec {
    std::string name;
    std::string content;
    ZipMethod method = ZipMethod::deflate;
    // Recorded as made on Unix, with the mode in the upper 16 bits of the external attributes.
    std::optional<std::uint32_t> unix_mode;
};

// Writes `entries` with libzip. Throws std::runtime_error on failure.
void write_zip(const std::filesystem::path& archive, const std::vector<ZipEntrySpec>& entries);

// One entry exactly as it will be stored: name bytes, compressed bytes and header fields.
struct RawZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint16_t flags = 0;  // general-purpose bits; 0x0800 marks a UTF-8 name
    std::uint8_t host = 3;    // 0 MS-DOS, 3 Unix
    std::uint32_t external_attributes = 0;
    // Extra fields of the central directory record, as stored.
    std::string central_extra{};
};

std::uint32_t crc32_of(const std::string& content);
RawZipEntry stored_entry(std::string name, const std::string& content);
// Raw Deflate (method 8) from zlib.
RawZipEntry deflate_entry(std::string name, const std::string& content);
// Zstandard (method 93) from libzstd, which no Debian archiver writes into ZIP files.
RawZipEntry zstd_entry(std::string name, const std::string& content);

// LZMA (method 14) from liblzma, with the ZIP LZMA header; with or without the end-of-stream marker
// (general-purpose bit 1 tells which).
RawZipEntry lzma_entry(std::string name, const std::string& content, bool end_marker);

// Writes local headers, data, central directory and end record for `entries` (no ZIP64).
void write_raw_zip(const std::filesystem::path& archive, const std::vector<RawZipEntry>& entries);

// Packs `files` (name, content) with /usr/bin/7z using `method` ("Deflate64", "LZMA", "XZ", ...).
// Throws std::runtime_error when 7z fails.
void write_zip_with_7z(const std::filesystem::path& archive,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& method);

// Compressed bytes of a Deflate64 stream for `content`, cut out of a 7z-made ZIP archive.
std::string deflate64_with_7z(const std::filesystem::path& work_folder, const std::string& content);

// Deterministic bytes that no compressor can shrink.
std::string random_bytes(std::size_t size, std::uint32_t seed);

// Bytes like a game's pack file: 4 KiB pieces of random bytes and of repeated text in turn, so about half of
// it compresses; `seed` picks the random pieces.
std::string pack_bytes(std::size_t size, std::uint32_t seed);

}  // namespace test_support
