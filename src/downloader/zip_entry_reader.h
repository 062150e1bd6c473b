// Reads one entry of an open ZIP archive as a stream of its uncompressed bytes, whatever its method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/result.h"

struct zip;

namespace downloader {

// Stored, Deflate and BZIP2 entries are decoded by libzip; Deflate64, LZMA, XZ and Zstandard entries are read
// compressed and decoded here. Either way the CRC-32 and the length are checked when the content ends.
class ZipEntryReader {
  public:
    // Opens entry `index`. Fails with the reader's description for encrypted entries, unknown compression
    // methods and damaged entry headers.
    static runtime::Result<ZipEntryReader> open(zip* archive, std::uint64_t index);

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
