// Unpacks one ZIP archive into a folder with extract_zip; prints the error text and exits 1 on failure. With
// --digest every file's MD5 is taken while it is written, as the launcher does before its post-extraction
// check.
#include <cstdio>
#include <string_view>

#include "downloader/archive/extract_zip.h"

int main(int argc, char** argv) {
    const bool digest = argc == 4 && std::string_view(argv[1]) == "--digest";
    if (argc != 3 && !digest) {
        std::fprintf(stderr, "usage: bench_extract [--digest] ARCHIVE DESTINATION\n");
        return 2;
    }
    downloader::KnownDigests written;
    auto result = downloader::extract_zip(argv[argc - 2], argv[argc - 1], {}, digest ? &written : nullptr);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
