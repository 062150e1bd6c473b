// One decoder per compression method behind a single streaming read, with CRC-32 and length checks.
#include "downloader/archive/zip_entry_reader.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#ifdef LAUNCHER_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "downloader/archive/deflate64.h"

namespace downloader {
namespace {

// Compression method numbers as the ZIP format stores them in an entry. A method added here also
// has to be added to the lists in open and open_stream and to make_decoder, whose default branch
// treats a number it does not name as XZ.
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_bzip2 = 12;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t method_deflate64 = 9;
constexpr std::uint16_t method_lzma = 14;
constexpr std::uint16_t method_zstd = 93;
constexpr std::uint16_t method_xz = 95;
// Upper size of one read of compressed bytes, 64 KiB. The LZMA, Zstandard and BZIP2 decoders
// allocate all of it, while Deflate asks CompressedInput::buffer_size() for less when the input is
// small.
constexpr std::size_t compressed_buffer_size = 1u << 16;
// lc/lp/pb in one byte, then the dictionary size in four.
constexpr std::size_t lzma_properties_size = 5;
// Bit 0 of an entry's general-purpose flags.
constexpr std::uint16_t encrypted_flag = 0x0001;

// The CRC-32 of a ZIP entry carried on over `bytes`: ISA-L's folding implementation where it is built in,
// several times faster than zlib's table-driven one, else zlib's.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#ifdef LAUNCHER_HAVE_ISAL
    // Like zlib's function, this one takes and returns the finished checksum and does the bit
    // inversions itself, so a running value can start at 0 and be passed from call to call in
    // either build.
    return crc32_gzip_refl(crc, bytes.data(), bytes.size());
#else
    return static_cast<std::uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
#endif
}

// Gives our own failures the same wording as libzip's, without needing an archive handle. The text
// is copied into a string before zip_error_fini, because the error object owns it.
std::string libzip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The result of zip_fclose is dropped; read errors have already been reported by zip_fread.
// unique_ptr does not call this for a null handle, so a failed zip_fopen_index needs no special
// case.
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// LZMA_BUF_ERROR means that liblzma could make no progress. LzmaDecoder::read supplies room and
// refills the input, so the code is left with one meaning there: the data stopped before the
// stream was complete.
std::string lzma_error_text(lzma_ret code) {
    switch (code) {
        case LZMA_MEM_ERROR:
            return "lzma: out of memory";
        case LZMA_MEMLIMIT_ERROR:
            return "lzma: memory limit reached";
        case LZMA_FORMAT_ERROR:
            return "lzma: not in the expected format";
        case LZMA_OPTIONS_ERROR:
            return "lzma: unsupported options";
        case LZMA_DATA_ERROR:
            return "lzma: compressed data is corrupt";
        case LZMA_BUF_ERROR:
            return "lzma: compressed data ends early";
        case LZMA_UNSUPPORTED_CHECK:
            return "lzma: unsupported integrity check";
        default:
            return "lzma: decoder error " + std::to_string(static_cast<int>(code));
    }
}

}  // namespace

// The contract shared by the decoders: read writes from the start of `out` and returns how many
// bytes it wrote, which may be fewer than asked for. A result of 0 means the end of the content,
// so callers pass a non-empty span; CheckedDecoder makes its final checks on that 0.
class ZipEntryReader::Decoder {
  public:
    virtual ~Decoder() = default;
    virtual runtime::Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

namespace {

// libzip decodes the content and checks CRC-32 and length itself.
class LibzipDecoder final : public ZipEntryReader::Decoder {
  public:
    explicit LibzipDecoder(ZipFile file) : file_(std::move(file)) {}

    runtime::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        zip_int64_t got = zip_fread(file_.get(), out.data(), out.size());
        // The error text belongs to the file handle, not to the archive, once the entry has been
        // opened.
        if (got < 0) return runtime::fail(zip_file_strerror(file_.get()));
        return static_cast<std::size_t>(got);
    }

  private:
    ZipFile file_;
};

// The compressed bytes of a libzip entry opened with ZIP_FL_COMPRESSED, as a source.
CompressedSource libzip_source(ZipFile file) {
    // The handle is move-only, which would make the closure move-only too. Holding it through a
    // shared_ptr lets the closure be copied, and the file is closed when the last copy is
    // destroyed.
    auto shared = std::make_shared<ZipFile>(std::move(file));
    return [shared](std::span<std::uint8_t> out) -> runtime::Result<std::size_t> {
        zip_int64_t got = zip_fread(shared->get(), out.data(), out.size());
        if (got < 0) return runtime::fail(zip_file_strerror(shared->get()));
        return static_cast<std::size_t>(got);
    };
}

// The entry's compressed bytes, as stored in the archive or fetched from it, never more than `limit`.
class CompressedInput {
  public:
    // No limit is set here, so left_ keeps its default of UINT64_MAX and the end of the input is
    // libzip's own 0 result.
    explicit CompressedInput(ZipFile file) : source_(libzip_source(std::move(file))) {}
    CompressedInput(CompressedSource source, std::uint64_t limit)
        : source_(std::move(source)), left_(limit) {}

    runtime::Result<std::size_t> read(std::span<std::uint8_t> out) {
        // Keeps the source from being asked for bytes beyond the entry: with 100 bytes left and a
        // buffer of 65536, only 100 are requested. The cast cannot lose anything, as left_ is
        // smaller than a size_t here.
        if (left_ < out.size()) out = out.first(static_cast<std::size_t>(left_));
        // Once the limit is used up this reports the end without calling the source, which might
        // otherwise go on into the bytes that follow the entry.
        if (out.empty()) return std::size_t{0};
        auto got = source_(out);
        if (!got) return got;
        // Checked before the subtraction, because a count larger than the request could wrap left_
        // around to a huge value and lift the limit.
        if (*got > out.size()) return runtime::fail("compressed source overran its buffer");
        left_ -= *got;
        return got;
    }

    // A read buffer large enough for the whole input when it is small, never more than the usual size.
    std::size_t buffer_size() const {
        // Meaningful before the first read, while left_ is still the whole input. A limit of 300
        // gives 300 bytes, UINT64_MAX gives 65536, and 0 gives 1 so that the buffer is never
        // empty.
        return static_cast<std::size_t>(
            std::max<std::uint64_t>(1, std::min<std::uint64_t>(left_, compressed_buffer_size)));
    }

    // Reads exactly out.size() bytes or fails.
    runtime::Status read_exactly(std::span<std::uint8_t> out) {
        // A source may return fewer bytes than asked for, so the reads are repeated until the span
        // is full.
        std::size_t done = 0;
        while (done < out.size()) {
            auto got = read(out.subspan(done));
            if (!got) return runtime::fail(got.error());
            // Without this test a source at its end would keep the loop running forever.
            if (*got == 0) return runtime::fail("compressed data ends early");
            done += *got;
        }
        return {};
    }

  private:
    CompressedSource source_;
    std::uint64_t left_ = UINT64_MAX;
};

// The inflater pulls its input through a lambda that holds `this`, so the object has to stay at
// one address for its whole life; make_decoder builds it in place on the heap. input_ is declared
// before inflater_, so it exists before the inflater is built and outlives it.
class Deflate64Decoder final : public ZipEntryReader::Decoder {
  public:
    explicit Deflate64Decoder(CompressedInput input)
        : input_(std::move(input)),
          inflater_([this](std::span<std::uint8_t> out) { return input_.read(out); }) {}

    runtime::Result<std::size_t> read(std::span<std::uint8_t> out) override { return inflater_.read(out); }

  private:
    CompressedInput input_;
    Deflate64Inflater inflater_;
};

#ifdef LAUNCHER_HAVE_ISAL
std::string isal_error_text(int code) {
    switch (code) {
        case ISAL_INVALID_BLOCK:
            return "deflate: invalid block";
        case ISAL_INVALID_SYMBOL:
            return "deflate: invalid code";
        case ISAL_INVALID_LOOKBACK:
            return "deflate: invalid distance too far back";
        default:
            return "deflate: damaged data";
    }
}

// Deflate through ISA-L's inflate, which decodes the same entries in about three quarters of zlib's time
// (bench/bench_inflate.cpp).
class DeflateDecoder final : public ZipEntryReader::Decoder {
  public:
    // buffer_ is sized from input_, not from the parameter that has been moved away, so input_
    // must stay declared ahead of buffer_. The state is allocated without being zeroed and is
    // unusable until isal_inflate_init has run.
    explicit DeflateDecoder(CompressedInput input)
        : input_(std::move(input)),
          buffer_(input_.buffer_size()),
          state_(std::make_unique_for_overwrite<inflate_state>()) {
        // The initial mode expects raw deflate data, which is what a ZIP entry holds: no zlib or
        // gzip header and no trailing checksum.
        isal_inflate_init(state_.get());
    }

    runtime::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        inflate_state& state = *state_;
        state.next_out = out.data();
        // ISA-L counts room in 32 bits. A larger span is filled only in part, for example
        // 4294967295 bytes of a 5 GiB one, and the returned count tells the caller so.
        state.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
        const std::uint32_t room = state.avail_out;
        // After the final block the state stays finished, so later calls skip the loop and return
        // 0, the end of the content.
        while (state.avail_out > 0 && state.block_state != ISAL_BLOCK_FINISH) {
            // Refilled only when the previous bytes are all used, because next_in points into
            // buffer_ and a new read overwrites it. Unused input stays there between calls to
            // read.
            if (state.avail_in == 0 && !input_ended_) {
                auto got = input_.read(buffer_);
                if (!got) return runtime::fail(got.error());
                input_ended_ = *got == 0;
                state.next_in = buffer_.data();
                state.avail_in = static_cast<std::uint32_t>(*got);
            }
            // As with zlib, the decoder may still hold output once the input is used up; only a call that
            // neither takes input nor gives output means the data ends early.
            const std::uint32_t room_before = state.avail_out;
            const std::uint32_t input_before = state.avail_in;
            const int result = isal_inflate(&state);
            // Only negative results are errors; ISA-L also returns positive values for ordinary
            // conditions such as running out of input.
            if (result < 0) return runtime::fail(isal_error_text(result));
            // Tested before the progress check, since the step that finishes the last block need
            // not produce output.
            if (state.block_state == ISAL_BLOCK_FINISH) break;
            if (state.avail_out == room_before && state.avail_in == input_before) {
                // The same standstill has two readings: with the input at its end the data was cut
                // short, and with input still at hand the decoder cannot get past it.
                if (input_ended_) return runtime::fail("deflate: compressed data ends early");
                return runtime::fail("deflate: damaged data");
            }
        }
        return static_cast<std::size_t>(room - state.avail_out);
    }

  private:
    CompressedInput input_;
    std::vector<std::uint8_t> buffer_;
    // Allocated once and reused by all calls to read, since it carries the history that later
    // matches refer back to.
    std::unique_ptr<inflate_state> state_;  // over 100 KiB of tables and history
    bool input_ended_ = false;
};
#else
// Deflate through zlib directly: libzip's own path reads the archive in 8 KiB pieces, which costs measurably
// more system time on large archives.
class DeflateDecoder final : public ZipEntryReader::Decoder {
  public:
    explicit DeflateDecoder(CompressedInput input) : input_(std::move(input)), buffer_(input_.buffer_size()) {
        // The negative window size selects raw deflate, as ZIP stores it, with the full 32 KiB
        // window. A constructor cannot return a Result, so a failure is kept in started_ and
        // reported by the first read.
        started_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    }
    ~DeflateDecoder() override {
        // inflateEnd may only be given a stream that inflateInit2 has set up.
        if (started_) inflateEnd(&stream_);
    }
    // zlib's internal state belongs to one z_stream: a copied stream would share it and free it a
    // second time.
    DeflateDecoder(const DeflateDecoder&) = delete;
    DeflateDecoder& operator=(const DeflateDecoder&) = delete;

    runtime::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!started_) return runtime::fail("deflate: cannot start the decoder");
        stream_.next_out = out.data();
        stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
        const uInt room = stream_.avail_out;
        while (stream_.avail_out > 0 && !ended_) {
            // next_in points into buffer_, so new bytes may be read only after zlib has taken all
            // the old ones. input_ended_ is never reset, so the source is not asked again after
            // its end.
            if (stream_.avail_in == 0 && !input_ended_) {
                auto got = input_.read(buffer_);
                if (!got) return runtime::fail(got.error());
                input_ended_ = *got == 0;
                stream_.next_in = buffer_.data();
                stream_.avail_in = static_cast<uInt>(*got);
            }
            // With the input used up zlib may still hold the rest of a match (up to 258 bytes) that it hands
            // out once there is room; only a call that makes no progress means the data really ends early.
            const uInt room_before = stream_.avail_out;
            int result = inflate(&stream_, Z_NO_FLUSH);
            // The end of the stream is tested first, because the last call may finish without
            // producing any output and would otherwise match the no-progress case below.
            if (result == Z_STREAM_END) {
                ended_ = true;
            } else if (result == Z_BUF_ERROR || (input_ended_ && stream_.avail_out == room_before)) {
                if (input_ended_) return runtime::fail("deflate: compressed data ends early");
                return runtime::fail("deflate: damaged data");
            } else if (result != Z_OK) {
                // zlib sets msg only for some errors, so it may be null.
                return runtime::fail(std::string("deflate: ") +
                                     (stream_.msg != nullptr ? stream_.msg : "damaged data"));
            }
        }
        return static_cast<std::size_t>(room - stream_.avail_out);
    }

  private:
    CompressedInput input_;
    std::vector<std::uint8_t> buffer_;
    // Zeroing leaves the allocator pointers null, which tells zlib to use its default ones.
    z_stream stream_{};
    bool started_ = false;
    bool input_ended_ = false;
    bool ended_ = false;
};

#endif

// LZMA (alone-style raw stream after the ZIP LZMA header) and XZ, both through liblzma.
class LzmaDecoder final : public ZipEntryReader::Decoder {
  public:
    // `lzma_size` is the recorded uncompressed size of an LZMA entry; empty for XZ.
    LzmaDecoder(CompressedInput input, std::optional<std::uint64_t> lzma_size)
        : input_(std::move(input)), buffer_(compressed_buffer_size), lzma_size_(lzma_size) {}
    // Needs no started_ test: lzma_end accepts a stream that is still in its LZMA_STREAM_INIT
    // state, as when read was never called.
    ~LzmaDecoder() override { lzma_end(&stream_); }
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    runtime::Status start_xz() {
        // UINT64_MAX switches the memory limit off. LZMA_CONCATENATED accepts several .xz streams
        // in a row as one content; with it liblzma reports the end only after being called with
        // LZMA_FINISH, which read does once the input is used up.
        lzma_ret started = lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED);
        if (started != LZMA_OK) return runtime::fail(lzma_error_text(started));
        return {};
    }

    // The ZIP LZMA header: version (2 bytes), properties size (2 bytes, little-endian), then the properties.
    runtime::Status start_lzma(std::uint64_t uncompressed_size) {
        std::uint8_t header[4];
        if (auto read = input_.read_exactly(header); !read) return runtime::fail("lzma: " + read.error());
        // Little-endian: the bytes 05 00 give 5 | 0 << 8 = 5, the one size accepted. The version
        // in header[0] and header[1] is not looked at.
        std::size_t properties_size = header[2] | static_cast<std::size_t>(header[3]) << 8;
        if (properties_size != lzma_properties_size) return runtime::fail("lzma: unexpected properties size");
        std::uint8_t properties[lzma_properties_size];
        if (auto read = input_.read_exactly(properties); !read) return runtime::fail("lzma: " + read.error());

        // The second element is the terminator that liblzma requires at the end of a filter list.
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        // The five bytes are decoded under the plain LZMA1 id. The id is changed to the extended
        // one afterwards, because liblzma reads the ext_ fields set below only for that filter.
        lzma_ret decoded = lzma_properties_decode(&filters[0], nullptr, properties, sizeof properties);
        if (decoded != LZMA_OK) return runtime::fail(lzma_error_text(decoded));
        auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
        // The end marker may or may not be present; the known size ends the stream either way.
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        // liblzma takes the size as two 32-bit halves: 5 GiB, 0x140000000, becomes low 0x40000000
        // and high 1.
        options->ext_size_low = static_cast<std::uint32_t>(uncompressed_size);
        options->ext_size_high = static_cast<std::uint32_t>(uncompressed_size >> 32);
        lzma_ret started = lzma_raw_decoder(&stream_, filters);
        // With a null allocator liblzma took the options from malloc, so they go back with free.
        // The decoder no longer needs them after the start, so they are released before the result
        // is tested and neither outcome leaks them.
        std::free(options);
        if (started != LZMA_OK) return runtime::fail(lzma_error_text(started));
        return {};
    }

    runtime::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!started_) {
            // Started here, not when opened, because the LZMA header is part of the compressed data.
            auto started = lzma_size_ ? start_lzma(*lzma_size_) : start_xz();
            if (!started) return runtime::fail(started.error());
            // Set only after a successful start; from then on the header bytes are gone from
            // input_ and must not be read again.
            started_ = true;
        }
        stream_.next_out = out.data();
        stream_.avail_out = out.size();
        while (stream_.avail_out > 0 && !ended_) {
            // Refilling waits until liblzma has used the whole buffer, since next_in still points
            // into it.
            if (stream_.avail_in == 0 && !input_ended_) {
                auto got = input_.read(buffer_);
                if (!got) return runtime::fail(got.error());
                input_ended_ = *got == 0;
                stream_.next_in = buffer_.data();
                stream_.avail_in = *got;
            }
            // LZMA_FINISH tells liblzma that no more input will come. If the stream is incomplete,
            // repeated calls without progress then return LZMA_BUF_ERROR, so this loop ends
            // without a progress check of its own. input_ended_ stays true, which keeps later
            // calls on LZMA_FINISH as liblzma demands.
            lzma_ret result = lzma_code(&stream_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
            if (result == LZMA_STREAM_END) {
                ended_ = true;
            } else if (result != LZMA_OK) {
                return runtime::fail(lzma_error_text(result));
            }
        }
        return out.size() - stream_.avail_out;
    }

  private:
    CompressedInput input_;
    std::vector<std::uint8_t> buffer_;
    std::optional<std::uint64_t> lzma_size_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool started_ = false;
    bool input_ended_ = false;
    bool ended_ = false;
};

class ZstdDecoder final : public ZipEntryReader::Decoder {
  public:
    // ZSTD_createDCtx returns null when it cannot allocate. That is reported by read, as the
    // constructor has no way to return it.
    explicit ZstdDecoder(CompressedInput input)
        : input_(std::move(input)), buffer_(compressed_buffer_size), context_(ZSTD_createDCtx()) {}
    ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    runtime::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (context_ == nullptr) return runtime::fail("zstd: out of memory");
        // Positions count from the start of this call's span, so target.pos is also the number of
        // bytes to return.
        ZSTD_outBuffer target{out.data(), out.size(), 0};
        while (target.pos < target.size) {
            // pending_ outlives the call: when `out` fills up first, the unread rest of buffer_ is
            // used by the next read before anything new is fetched.
            if (pending_.pos == pending_.size && !input_ended_) {
                auto got = input_.read(buffer_);
                if (!got) return runtime::fail(got.error());
                input_ended_ = *got == 0;
                pending_ = {buffer_.data(), *got, 0};
            }
            // The content ends only when the input is used up and the last frame is complete. If
            // the frame is not complete, the decoder is called once more even without input,
            // because it may still hold output that did not fit before.
            if (pending_.pos == pending_.size && input_ended_ && frame_complete_) break;
            std::size_t produced_before = target.pos;
            // A result of 0 means that a frame was decoded and fully handed out; another value
            // that is not an error means the frame needs further calls. With input left after a
            // finished frame the loop goes on into the next one, so several frames in a row read
            // as one content.
            std::size_t result = ZSTD_decompressStream(context_, &target, &pending_);
            if (ZSTD_isError(result)) return runtime::fail(std::string("zstd: ") + ZSTD_getErrorName(result));
            frame_complete_ = result == 0;
            // The missing output matters here: an unfinished frame at the end of the input is fine
            // as long as calls still deliver held-back bytes, and only a call that adds nothing
            // proves the data was cut short.
            if (input_ended_ && pending_.pos == pending_.size && target.pos == produced_before &&
                !frame_complete_) {
                return runtime::fail("zstd: compressed data ends early");
            }
        }
        return target.pos;
    }

  private:
    CompressedInput input_;
    std::vector<std::uint8_t> buffer_;
    // Owned by this object and freed in the destructor, which is why copying is deleted.
    ZSTD_DCtx* context_;
    ZSTD_inBuffer pending_{nullptr, 0, 0};
    bool input_ended_ = false;
    // No input yet counts as complete, so an empty entry reads as empty.
    bool frame_complete_ = true;
};

// Stored content: the compressed bytes are the content.
class StoredDecoder final : public ZipEntryReader::Decoder {
  public:
    explicit StoredDecoder(CompressedInput input) : input_(std::move(input)) {}
    runtime::Result<std::size_t> read(std::span<std::uint8_t> out) override { return input_.read(out); }

  private:
    CompressedInput input_;
};

class Bzip2Decoder final : public ZipEntryReader::Decoder {
  public:
    explicit Bzip2Decoder(CompressedInput input) : input_(std::move(input)), buffer_(compressed_buffer_size) {
        // The two zeros ask for no diagnostic output and for the faster algorithm that uses more
        // memory. A failed start is remembered and reported by read.
        started_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    }
    ~Bzip2Decoder() override {
        if (started_) BZ2_bzDecompressEnd(&stream_);
    }
    // libbz2's state points back to the bz_stream it was set up with, so a copy of the stream
    // could neither be used nor released properly.
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

    runtime::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!started_) return runtime::fail("bzip2: cannot start the decoder");
        // libbz2 counts in unsigned int, so a longer span is filled only in part and the caller
        // reads on.
        const auto room = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT32_MAX));
        stream_.next_out = reinterpret_cast<char*>(out.data());
        stream_.avail_out = room;
        while (stream_.avail_out > 0 && !ended_) {
            if (stream_.avail_in == 0 && !input_ended_) {
                auto got = input_.read(buffer_);
                if (!got) return runtime::fail(got.error());
                input_ended_ = *got == 0;
                stream_.next_in = reinterpret_cast<char*>(buffer_.data());
                stream_.avail_in = static_cast<unsigned>(*got);
            }
            // The decoder may still hold output once the input is used up; only a call without progress
            // means the data ends early.
            const unsigned room_before = stream_.avail_out;
            // libbz2 returns BZ_OK even when it made no progress. Cut-off data therefore has to be
            // recognised from the unchanged room below, or the loop would never end.
            int result = BZ2_bzDecompress(&stream_);
            if (result == BZ_STREAM_END) {
                ended_ = true;
            } else if (result != BZ_OK) {
                return runtime::fail("bzip2: compressed data is corrupt");
            } else if (input_ended_ && stream_.avail_out == room_before) {
                return runtime::fail("bzip2: compressed data ends early");
            }
        }
        return static_cast<std::size_t>(room - stream_.avail_out);
    }

  private:
    CompressedInput input_;
    std::vector<std::uint8_t> buffer_;
    bz_stream stream_{};
    bool started_ = false;
    bool input_ended_ = false;
    bool ended_ = false;
};

// Checks what a decoder of our own produced against the archive's CRC-32 and length.
class CheckedDecoder final : public ZipEntryReader::Decoder {
  public:
    CheckedDecoder(std::unique_ptr<ZipEntryReader::Decoder> inner, std::uint32_t crc, std::uint64_t size)
        : inner_(std::move(inner)), expected_crc_(crc), expected_size_(size) {}

    // Each piece is passed on before the whole has been verified, because the CRC-32 is known only
    // at the end. A caller must read until it gets 0 before relying on the content; stopping after
    // the last expected byte skips the checks.
    runtime::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto got = inner_->read(out);
        if (!got) return got;
        if (*got == 0) {
            // Length comes before checksum, so truncated content is reported as such and not as a
            // CRC error.
            if (size_ != expected_size_)
                return runtime::fail("decoded length differs from the recorded size");
            if (crc_ != expected_crc_) return runtime::fail(libzip_error_text(ZIP_ER_CRC));
            return 0;
        }
        size_ += *got;
        // Stops oversized output as soon as it appears instead of at the end: with a recorded size
        // of 10 and two pieces of 6 bytes, the second makes size_ 12 and fails, and its bytes are
        // not reported to the caller.
        if (size_ > expected_size_) return runtime::fail("decoded length exceeds the recorded size");
        crc_ = crc32_update(crc_, out.first(*got));
        return got;
    }

  private:
    std::unique_ptr<ZipEntryReader::Decoder> inner_;
    std::uint32_t expected_crc_;
    std::uint64_t expected_size_;
    std::uint64_t size_ = 0;
    std::uint32_t crc_ = 0;
};

// The decoder of one of our own methods (everything but stored and BZIP2 when libzip reads the archive).
std::unique_ptr<ZipEntryReader::Decoder> make_decoder(std::uint16_t method, CompressedInput input,
                                                      std::uint64_t size) {
    // `size` matters only to LZMA, whose decoder needs the uncompressed length to know where to
    // stop. For the other methods CheckedDecoder alone compares the length.
    switch (method) {
        case method_stored:
            return std::make_unique<StoredDecoder>(std::move(input));
        case method_bzip2:
            return std::make_unique<Bzip2Decoder>(std::move(input));
        case method_deflate:
            return std::make_unique<DeflateDecoder>(std::move(input));
        case method_deflate64:
            return std::make_unique<Deflate64Decoder>(std::move(input));
        case method_zstd:
            return std::make_unique<ZstdDecoder>(std::move(input));
        case method_lzma:
            return std::make_unique<LzmaDecoder>(std::move(input), size);
        // XZ, marked by the missing size. Both callers admit only methods they know, so no other
        // number arrives here.
        default:
            return std::make_unique<LzmaDecoder>(std::move(input), std::nullopt);
    }
}

}  // namespace

ZipEntryReader::ZipEntryReader(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
// The moves and the destructor are defaulted here and not in the class, since destroying the
// unique_ptr needs the complete Decoder type.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// Takes one of two routes. For the five methods listed below it opens the raw compressed bytes and
// wraps our decoder in a CheckedDecoder; for everything else, stored and BZIP2 included, libzip
// decodes and checks, or refuses a method it does not support. The archive must stay open while
// the reader is in use, as both routes read through a libzip file handle.
runtime::Result<ZipEntryReader> ZipEntryReader::open(zip* archive, std::uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) return runtime::fail(zip_strerror(archive));
    const std::uint16_t method = stat.comp_method;
    const bool own_decoder = method == method_deflate || method == method_deflate64 ||
                             method == method_lzma || method == method_xz || method == method_zstd;
    if (!own_decoder) {
        ZipFile file(zip_fopen_index(archive, index, 0));
        if (!file) return runtime::fail(zip_strerror(archive));
        return ZipEntryReader(std::make_unique<LibzipDecoder>(std::move(file)));
    }

    // Our decoders do no decryption, so an encrypted entry is refused before its bytes are opened.
    // The `valid` bit comes first because a field of zip_stat_t has a meaning only when its bit is
    // set.
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
        return runtime::fail(libzip_error_text(ZIP_ER_NOPASSWD));
    }
    // CheckedDecoder cannot judge the content without both recorded values.
    if ((stat.valid & ZIP_STAT_CRC) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
        return runtime::fail(libzip_error_text(ZIP_ER_INCONS));
    }
    // ZIP_FL_COMPRESSED makes zip_fread return the stored bytes undecoded, so libzip's own CRC
    // check does not cover the content and CheckedDecoder takes its place.
    ZipFile file(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
    if (!file) return runtime::fail(zip_strerror(archive));

    auto decoder = make_decoder(method, CompressedInput(std::move(file)), stat.size);
    return ZipEntryReader(std::make_unique<CheckedDecoder>(std::move(decoder), stat.crc, stat.size));
}

// libzip supplies only the entry's metadata here. The content is read from `fd` at `data_offset`,
// where the compressed data itself must begin, after the local header.
runtime::Result<ZipEntryReader> ZipEntryReader::open_at(zip* archive, std::uint64_t index, int fd,
                                                        std::uint64_t data_offset,
                                                        std::uint64_t compressed_size) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) return runtime::fail(zip_strerror(archive));
    // Comparing the caller's compressed size with libzip's catches an index and an offset that
    // describe different entries.
    if ((stat.valid & ZIP_STAT_COMP_METHOD) == 0 || (stat.valid & ZIP_STAT_CRC) == 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0 ||
        stat.comp_size != compressed_size) {
        return runtime::fail(libzip_error_text(ZIP_ER_INCONS));
    }
    ZipEntryFormat format;
    format.method = stat.comp_method;
    const bool encrypted =
        (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
    // Reduced to the flag bit so that open_stream makes the refusal for every way of opening that
    // goes through it.
    format.flags = encrypted ? encrypted_flag : 0;
    format.crc = stat.crc;
    format.compressed_size = stat.comp_size;
    format.size = stat.size;
    return open_in_file(format, fd, data_offset);
}

// The descriptor is borrowed: it is not closed here and must stay open as long as the reader.
// pread leaves the shared file position alone, so several readers can use one descriptor.
runtime::Result<ZipEntryReader> ZipEntryReader::open_in_file(const ZipEntryFormat& format, int fd,
                                                             std::uint64_t data_offset) {
    // The lambda keeps its own advancing offset and knows nothing of the entry's end;
    // CompressedInput, limited to format.compressed_size, stops it there.
    auto source = [fd, offset =
                           data_offset](std::span<std::uint8_t> out) mutable -> runtime::Result<std::size_t> {
        while (true) {
            const ssize_t got = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
            // A signal that interrupts the call before any byte was read is not an error, so the
            // same range is requested again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return runtime::fail("read error: " + std::generic_category().message(errno));
            // At the end of the file pread returns 0, which the decoder takes as the end of its
            // input. A file that is too short thus surfaces as data ending early or, for stored
            // content, as a length mismatch.
            offset += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
    };
    return open_stream(format, std::move(source));
}

// The checks use `format` alone and come before the source is handed on, so an entry that cannot
// be read costs no fetch.
runtime::Result<ZipEntryReader> ZipEntryReader::open_stream(const ZipEntryFormat& format,
                                                            CompressedSource source) {
    if ((format.flags & encrypted_flag) != 0) return runtime::fail(libzip_error_text(ZIP_ER_NOPASSWD));
    const std::uint16_t method = format.method;
    const bool known = method == method_stored || method == method_bzip2 || method == method_deflate ||
                       method == method_deflate64 || method == method_lzma || method == method_xz ||
                       method == method_zstd;
    // This test keeps unsupported numbers away from make_decoder, which would otherwise decode
    // them as XZ.
    if (!known) return runtime::fail(libzip_error_text(ZIP_ER_COMPNOTSUPP));
    // Stored bytes are the content, so the two sizes have to agree: 100 compressed bytes for a
    // recorded size of 120 could never pass the length check and are refused at once.
    if (method == method_stored && format.compressed_size != format.size) {
        return runtime::fail(libzip_error_text(ZIP_ER_INCONS));
    }
    auto decoder =
        make_decoder(method, CompressedInput(std::move(source), format.compressed_size), format.size);
    return ZipEntryReader(std::make_unique<CheckedDecoder>(std::move(decoder), format.crc, format.size));
}

// A reader that has been moved from holds no decoder and must not be read.
runtime::Result<std::size_t> ZipEntryReader::read(std::span<std::uint8_t> out) {
    return decoder_->read(out);
}

}  // namespace downloader
