// Inflates every Deflate entry of a ZIP archive with zlib (inflate + crc32) and with ISA-L (isal_inflate +
// crc32_gzip_refl), the two ways the extractor can be built, turn about, and prints both processor times and
// their ratio. Entries are read into memory one at a time (those over 256 MiB compressed are passed over), so
// the disk stays out of the measurement.
//
// Usage: bench_inflate ARCHIVE   (e.g. the client bench/first_install_bench.sh publishes, kept with
// KEEP_WORK=1:
//        bench/work/client-bench/cdn/quorvin/client/linux/latest/client.zip)
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr std::uint64_t max_entry = 256ull << 20;
constexpr std::size_t out_size = 1u << 16;

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Inflates `in` through a 64 KiB output buffer with the CRC-32 taken as the extractor takes it; returns the
// decoded length, 0 on failure.
std::uint64_t with_zlib(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out,
                        std::uint32_t& crc) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return 0;
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    std::uint64_t total = 0;
    uLong sum = crc32_z(0, nullptr, 0);
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t got = out.size() - stream.avail_out;
        sum = crc32_z(sum, out.data(), got);
        total += got;
    }
    inflateEnd(&stream);
    crc = static_cast<std::uint32_t>(sum);
    return result == Z_STREAM_END ? total : 0;
}

std::uint64_t with_isal(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out,
                        std::uint32_t& crc) {
    static inflate_state state;
    isal_inflate_init(&state);
    crc = 0;
    state.next_in = const_cast<std::uint8_t*>(in.data());
    state.avail_in = static_cast<std::uint32_t>(in.size());
    std::uint64_t total = 0;
    while (state.block_state != ISAL_BLOCK_FINISH) {
        state.next_out = out.data();
        state.avail_out = static_cast<std::uint32_t>(out.size());
        const int result = isal_inflate(&state);
        const std::size_t got = out.size() - state.avail_out;
        crc = crc32_gzip_refl(crc, out.data(), got);
        total += got;
        if (result < 0 || (got == 0 && state.block_state != ISAL_BLOCK_FINISH)) return 0;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_inflate ARCHIVE\n");
        return 2;
    }
    int error = 0;
    zip_t* archive = zip_open(argv[1], ZIP_RDONLY, &error);
    if (archive == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<std::uint8_t> compressed;
    std::vector<std::uint8_t> out(out_size);
    double zlib_time = 0;
    double isal_time = 0;
    std::uint64_t decoded = 0;
    std::uint64_t entries = 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_stat_t stat;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) continue;
        if (stat.comp_method != ZIP_CM_DEFLATE || stat.comp_size > max_entry) continue;
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED);
        if (file == nullptr) continue;
        compressed.resize(stat.comp_size);
        const zip_int64_t got = zip_fread(file, compressed.data(), compressed.size());
        zip_fclose(file);
        if (got != static_cast<zip_int64_t>(stat.comp_size)) continue;

        std::uint32_t zlib_crc = 0;
        std::uint32_t isal_crc = 0;
        // Alternate which decoder goes first, so neither always meets a cold cache.
        const bool zlib_first = entries % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool use_zlib = (turn == 0) == zlib_first;
            const double start = cpu_seconds();
            const std::uint64_t size =
                use_zlib ? with_zlib(compressed, out, zlib_crc) : with_isal(compressed, out, isal_crc);
            (use_zlib ? zlib_time : isal_time) += cpu_seconds() - start;
            if (size != stat.size) {
                std::fprintf(stderr, "%s: %s decoded %llu bytes, expected %llu\n", stat.name,
                             use_zlib ? "zlib" : "isal", static_cast<unsigned long long>(size),
                             static_cast<unsigned long long>(stat.size));
                return 1;
            }
        }
        if (zlib_crc != stat.crc || isal_crc != stat.crc) {
            std::fprintf(stderr, "%s: CRC-32 differs\n", stat.name);
            return 1;
        }
        decoded += stat.size;
        ++entries;
    }
    zip_discard(archive);
    std::printf("%llu Deflate entries, %llu MiB decoded\n", static_cast<unsigned long long>(entries),
                static_cast<unsigned long long>(decoded >> 20));
    std::printf("zlib inflate + crc32:           %6.2f s cpu\n", zlib_time);
    std::printf("isal_inflate + crc32_gzip_refl: %6.2f s cpu\n", isal_time);
    std::printf("ratio (isal / zlib)             %6.2f\n", isal_time / std::max(zlib_time, 1e-9));
    return 0;
}
