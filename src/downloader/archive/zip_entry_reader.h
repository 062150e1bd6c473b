// Reads one entry of an open ZIP archive as a stream of its uncompressed bytes, whatever its method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "runtime/result.h"

struct zip;

namespace downloader {

// What the central directory records about one entry's content.
struct ZipEntryFormat {
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
};

// An entry's compressed bytes pulled in pieces: fills the span it is given and answers how many bytes it
// wrote, 0 at the end.
using CompressedSource = std::function<runtime::Result<std::size_t>(std::span<std::uint8_t>)>;

// Stored, Deflate and BZIP2 entries are decoded by libzip; Deflate64, LZMA, XZ and Zstandard entries are read
// compressed and decoded here. Either way the CRC-32 and the length are checked when the content ends.
class ZipEntryReader {
  public:
    // Opens entry `index`. Fails with the reader's description for encrypted entries, unknown compression
    // methods and damaged entry headers.
    static runtime::Result<ZipEntryReader> open(zip* archive, std::uint64_t index);

    // The same for an archive libzip opened from the file `fd`, with the entry's `compressed_size` bytes read
    // from that file by pread(2) starting at `data_offset` (both found by the caller from the directory and
    // the local header; a directory record that disagrees on the size is refused): a small entry costs one
    // read, with no seeking, and the decoders and checks are those of `open_stream`.
    static runtime::Result<ZipEntryReader> open_at(zip* archive, std::uint64_t index, int fd,
                                                   std::uint64_t data_offset, std::uint64_t compressed_size);

    // open_stream over the entry's data read from the file `fd` by pread(2), starting at `data_offset`.
    static runtime::Result<ZipEntryReader> open_in_file(const ZipEntryFormat& format, int fd,
                                                        std::uint64_t data_offset);

    // Decodes compressed bytes that come from elsewhere (a byte range of the archive), with the same
    // decoders and checks; at most format.compressed_size bytes are taken from `source`. Stored, Deflate,
    // Deflate64, BZIP2, LZMA, XZ and Zstandard are read; encrypted entries and other methods fail with the
    // texts `open` gives for them.
    static runtime::Result<ZipEntryReader> open_stream(const ZipEntryFormat& format, CompressedSource source);

    ZipEntryReader(ZipEntryReader&&) noexcept;
    ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
    ~ZipEntryReader();

    // Writes up to out.size() bytes of content and returns how many; 0 at the end of a content whose CRC-32
    // and length matched the archive's record. Fails on damaged data, a CRC-32 mismatch or a wrong length.
    runtime::Result<std::size_t> read(std::span<std::uint8_t> out);

    class Decoder;

  private:
    explicit ZipEntryReader(std::unique_ptr<Decoder> decoder);
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace downloader
