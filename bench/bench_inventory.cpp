// Builds the local inventory of one folder and prints it as "digest  key" lines, like md5sum.
#include <cstdio>

#include "downloader/inventory/local_inventory.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_inventory FOLDER\n");
        return 2;
    }
    const downloader::FileMap files = downloader::read_local_files(argv[1]);
    for (const auto& [key, entry] : files) std::printf("%s  %s\n", entry.hash.str().c_str(), key.c_str());
    return 0;
}
