// A chunk or block through zlib's raw inflate, with the bytes in front of it as dictionary.
#include "downloader/chunking/chunk_inflate.h"

#include <zlib.h>

#include <string>

namespace downloader {
namespace {

// Decodes raw Deflate data into a buffer whose size is known beforehand, and treats any mismatch
// in size as an error. inflate_span sets up a fresh zlib stream for each call, primes it with the
// dictionary and judges the outcome by the bytes consumed and produced; inflate_chunk adds the
// digest check on top.
runtime::Status failed(const std::string& why) {
    return runtime::fail(std::string(kChunkInflateError) + why);
}

}  // namespace

runtime::Status inflate_span(std::span<const std::uint8_t> compressed,
                             std::span<const std::uint8_t> dictionary, std::span<std::uint8_t> out) {
    z_stream stream{};
    // Negative window bits select raw Deflate, with no zlib header or checksum; integrity rests on
    // the caller's digest.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return failed("the decoder cannot start");
    if (dictionary.size() > kInflateDictionarySize) dictionary = dictionary.last(kInflateDictionarySize);
    if (!dictionary.empty() &&
        inflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK) {
        inflateEnd(&stream);
        return failed("the decoder cannot take its dictionary");
    }
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&stream, Z_SYNC_FLUSH);
    // A chunk that fills `out` may still hold the empty block of its flush marker: it must decode to nothing.
    std::uint8_t spare = 0;
    if (status == Z_OK && stream.avail_out == 0 && stream.avail_in > 0) {
        stream.next_out = &spare;
        stream.avail_out = 1;
        status = inflate(&stream, Z_SYNC_FLUSH);
        // The spare byte was filled, so the data decodes to more than `out` can hold.
        if (stream.avail_out == 0) {
            inflateEnd(&stream);
            return failed("it holds more bytes than the index gives");
        }
    }
    const bool ended = status == Z_STREAM_END;
    // Data ending in a flush has no final block, so stopping without Z_STREAM_END is normal; the
    // counts below decide whether it was complete.
    const bool paused = status == Z_OK || status == Z_BUF_ERROR;
    // Once `spare` was offered, `out` was already full and avail_out no longer describes it.
    // Otherwise, 30 bytes left of 100 mean 70 were produced.
    const std::size_t produced = out.size() - (stream.next_out == &spare ? 0 : stream.avail_out);
    const uInt input_left = stream.avail_in;
    const char* message = stream.msg;
    inflateEnd(&stream);
    if (!ended && !paused) return failed(message != nullptr ? message : "invalid data");
    if (input_left != 0) return failed("bytes follow its end");
    if (produced != out.size()) return failed("it holds fewer bytes than the index gives");
    return {};
}

runtime::Status inflate_chunk(std::span<const std::uint8_t> compressed,
                              std::span<const std::uint8_t> dictionary, std::span<std::uint8_t> out,
                              const ChunkDigest& expected) {
    if (auto inflated = inflate_span(compressed, dictionary, out); !inflated) return inflated;
    if (chunk_digest(out) != expected) return failed("its digest is not the index's");
    return {};
}

}  // namespace downloader
