// Reads one manifest file into memory and parses it with parse_manifest; prints the entry count and the
// processor time of the parse. With --read-only it stops after reading, which shows what the process costs
// without the parse.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "downloader/manifest/manifest.h"

int main(int argc, char** argv) {
    const bool read_only = argc == 3 && std::string_view(argv[1]) == "--read-only";
    if (argc != 2 && !read_only) {
        std::fprintf(stderr, "usage: bench_manifest [--read-only] MANIFEST\n");
        return 2;
    }
    std::ifstream file(argv[argc - 1], std::ios::binary | std::ios::ate);
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", argv[argc - 1]);
        return 1;
    }
    // One allocation of the exact size, as the launcher holds a fetched body.
    std::string text(static_cast<std::size_t>(file.tellg()), '\0');
    file.seekg(0);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (read_only) {
        std::printf("read %zu bytes\n", text.size());
        return 0;
    }
    // Processor time: the machines that run this are shared, and the parse is single-threaded.
    const std::clock_t start = std::clock();
    auto manifest = downloader::parse_manifest(text);
    const double took = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (!manifest) {
        std::fprintf(stderr, "parse failed: %s\n", manifest.error().c_str());
        return 1;
    }
    std::printf("%zu entries, parsed in %.3f s of processor time\n", manifest->files.size(), took);
    return 0;
}
