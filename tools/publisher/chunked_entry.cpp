// Chunk-flushed Deflate, written into the archive as the entry's data.
#include "publisher/chunked_entry.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace publisher {
namespace {

constexpr std::size_t out_buffer_size = std::size_t{1} << 18;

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

  private:
    // Compresses one whole chunk into `pending_`, ending it with a full flush (the last with the end).
    bool compress_next_chunk() {
        const auto& chunk = file_.chunks[next_chunk_];
        std::vector<std::uint8_t> input(chunk.length);
        std::size_t have = 0;
        while (have < input.size()) {
            const ssize_t got = ::pread(fd_, input.data() + have, input.size() - have,
                                        static_cast<off_t>(chunk.offset + have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            have += static_cast<std::size_t>(got);
        }
        // The file must not have changed since it was cut.
        if (downloader::chunk_digest(input) != chunk.digest) return false;
        const bool last = next_chunk_ + 1 == file_.chunks.size();
        pending_.clear();
        pending_at_ = 0;
        stream_.next_in = input.data();
        stream_.avail_in = static_cast<uInt>(input.size());
        buffer_.resize(out_buffer_size);
        int status = Z_OK;
        do {
            stream_.next_out = buffer_.data();
            stream_.avail_out = static_cast<uInt>(buffer_.size());
            status = deflate(&stream_, last ? Z_FINISH : Z_FULL_FLUSH);
            if (status == Z_STREAM_ERROR) return false;
            pending_.insert(pending_.end(), buffer_.data(),
                            buffer_.data() + (buffer_.size() - stream_.avail_out));
        } while (stream_.avail_out == 0 || (last && status != Z_STREAM_END));
        file_.compressed_lengths.push_back(static_cast<std::uint32_t>(pending_.size()));
        ++next_chunk_;
        return true;
    }

    ChunkedFile& file_;
    int fd_ = -1;
    z_stream stream_{};
    bool deflating_ = false;
    std::size_t next_chunk_ = 0;
    std::vector<std::uint8_t> pending_;
    std::size_t pending_at_ = 0;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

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
        if (got < 0) return runtime::fail(std::string(kChunkedFailed) + "the file changed since it was cut");
        if (got == 0) return {};
        if (auto given = out({buffer.data(), static_cast<std::size_t>(got)}); !given) return given;
    }
}

}  // namespace publisher
