// Unpacks one ZIP archive into a folder with extract_zip; prints the error text and exits 1 on failure.
#include <cstdio>

#include "downloader/extract_zip.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_extract ARCHIVE DESTINATION\n");
        return 2;
    }
    auto result = downloader::extract_zip(argv[1], argv[2]);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
