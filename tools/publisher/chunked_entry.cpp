// Block-flushed Deflate, written into the archive as the entry's data.
#include "publisher/chunked_entry.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace publisher {
namespace {

constexpr std::size_t out_buffer_size = std::size_t{1} << 18;

// The flush that ends a chunk: a sync flush, which keeps the window (a full flush would drop it and cost about
// 2 % of the compressed size), so a chunk decodes with the 32 KiB of the file in front of it as dictionary, as
// the launcher decodes every fetched chunk and block. Blocks inside a chunk end with a sync flush as well.
constexpr int chunk_end_flush = Z_SYNC_FLUSH;

// One pass over the file, compressing chunk by chunk.
class ChunkedDeflate {
  public:
    explicit ChunkedDeflate(ChunkedFile& file) : file_(file) {}
    ~ChunkedDeflate() { close(); }

    bool open() {
        close();
        fd_ = ::open(file_.source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
        if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        deflating_ = true;
        next_chunk_ = 0;
        pending_.clear();
        pending_at_ = 0;
        file_.compressed_lengths.clear();
        file_.blocks.clear();
        next_block_length_ = kFirstBlockLength;
        return true;
    }

    void close() {
        if (deflating_) deflateEnd(&stream_);
        deflating_ = false;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Fills `out` with the next compressed bytes; 0 at the end, -1 on failure.
    std::int64_t read(std::uint8_t* out, std::size_t size) {
        std::size_t given = 0;
        while (given < size) {
            if (pending_at_ < pending_.size()) {
                const std::size_t count = std::min(size - given, pending_.size() - pending_at_);
                std::memcpy(out + given, pending_.data() + pending_at_, count);
                pending_at_ += count;
                given += count;
                continue;
            }
            if (next_chunk_ == file_.chunks.size()) break;
            if (!compress_next_chunk()) return -1;
        }
        return static_cast<std::int64_t>(given);
    }
    // Why read() failed.
    const std::string& failure() const { return failure_; }

  private:
    // Compresses one whole chunk into `pending_` block by block, ending each block with a sync flush, the
    // chunk with chunk_end_flush and the last chunk with the stream's end.
    bool compress_next_chunk() {
        const auto& chunk = file_.chunks[next_chunk_];
        std::vector<std::uint8_t> input(chunk.length);
        std::size_t have = 0;
        while (have < input.size()) {
            const ssize_t got = ::pread(fd_, input.data() + have, input.size() - have,
                                        static_cast<off_t>(chunk.offset + have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return fail("the file changed since it was cut");
            have += static_cast<std::size_t>(got);
        }
        // The file must not have changed since it was cut.
        if (downloader::chunk_digest(input) != chunk.digest) return fail("the file changed since it was cut");
        const bool last_chunk = next_chunk_ + 1 == file_.chunks.size();
        pending_.clear();
        pending_at_ = 0;
        buffer_.resize(out_buffer_size);
        downloader::ChunkBlocks blocks;
        for (std::uint32_t offset = 0; offset < chunk.length;) {
            const std::uint32_t length = std::min(next_block_length_, chunk.length - offset);
            const bool chunk_end = offset + length == chunk.length;
            const int flush = !chunk_end ? Z_SYNC_FLUSH : last_chunk ? Z_FINISH : chunk_end_flush;
            const std::span<const std::uint8_t> block(input.data() + offset, length);
            const std::size_t before = pending_.size();
            stream_.next_in = const_cast<Bytef*>(block.data());
            stream_.avail_in = length;
            int status = Z_OK;
            do {
                stream_.next_out = buffer_.data();
                stream_.avail_out = static_cast<uInt>(buffer_.size());
                status = deflate(&stream_, flush);
                if (status == Z_STREAM_ERROR) return fail("the compressor failed");
                pending_.insert(pending_.end(), buffer_.data(),
                                buffer_.data() + (buffer_.size() - stream_.avail_out));
            } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
            const std::size_t compressed = pending_.size() - before;
            if (compressed == 0 || compressed > downloader::kMaxCompressedBlock ||
                blocks.size() == downloader::kMaxChunkBlocks) {
                return fail("a block does not fit its table");
            }
            blocks.push_back({offset, length, static_cast<std::uint32_t>(before),
                              static_cast<std::uint32_t>(compressed), downloader::block_digest(block)});
            next_block_length_ = next_block_length(length, static_cast<std::uint32_t>(compressed));
            offset += length;
        }
        file_.compressed_lengths.push_back(static_cast<std::uint32_t>(pending_.size()));
        file_.blocks.push_back(std::move(blocks));
        ++next_chunk_;
        return true;
    }

    bool fail(std::string why) {
        failure_ = std::move(why);
        return false;
    }

    ChunkedFile& file_;
    std::string failure_;
    int fd_ = -1;
    z_stream stream_{};
    bool deflating_ = false;
    std::size_t next_chunk_ = 0;
    std::vector<std::uint8_t> pending_;
    std::size_t pending_at_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t next_block_length_ = kFirstBlockLength;
};

}  // namespace

std::uint32_t next_block_length(std::uint32_t length, std::uint32_t compressed) {
    const std::uint64_t wanted = std::uint64_t{kBlockCompressedTarget} * length / std::max(compressed, 1u);
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(wanted, kMinBlockLength, downloader::kMaxBlockLength));
}

runtime::Result<std::unique_ptr<ChunkedFile>> cut_published_file(const std::filesystem::path& source) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return runtime::fail(std::string(downloader::kChunkReadError) + std::strerror(errno));
    auto file = std::make_unique<ChunkedFile>();
    file->source = source;
    uLong crc = crc32_z(0, nullptr, 0);
    auto chunks = downloader::cut_file_chunks(fd, UINT64_MAX, [&](std::span<const std::uint8_t> piece) {
        crc = crc32_z(crc, piece.data(), piece.size());
        file->size += piece.size();
    });
    ::close(fd);
    if (!chunks) return runtime::fail(chunks.error());
    file->chunks = std::move(*chunks);
    file->crc32 = static_cast<std::uint32_t>(crc);
    return file;
}

runtime::Status write_chunked_deflate(
    ChunkedFile& file, const std::function<runtime::Status(std::span<const std::uint8_t>)>& out) {
    ChunkedDeflate deflate(file);
    if (!deflate.open()) return runtime::fail(std::string(kChunkedFailed) + std::strerror(errno));
    std::vector<std::uint8_t> buffer(out_buffer_size);
    while (true) {
        const auto got = deflate.read(buffer.data(), buffer.size());
        if (got < 0) return runtime::fail(std::string(kChunkedFailed) + deflate.failure());
        if (got == 0) return {};
        if (auto given = out({buffer.data(), static_cast<std::size_t>(got)}); !given) return given;
    }
}

}  // namespace publisher
