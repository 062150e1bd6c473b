// The ZIP reader and the extraction over a folder: any archive either unpacks below the destination or fails
// with a text; nothing appears beside the destination.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "downloader/archive/extract_zip.h"
#include "work_folder.h"

namespace {

namespace fs = std::filesystem;

// <shm or tmp>/quorvin-zip-fuzz-XXXXXX/{archive.zip, area/destination}: "area" must only ever hold
// "destination".
const fs::path& work_folder() {
    return fuzz_work_folder("zip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto archive = work_folder() / "archive.zip";
    const auto area = work_folder() / "area";
    const auto destination = area / "destination";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::error_code error;
    fs::remove_all(area, error);
    fs::create_directories(destination, error);

    auto extracted = downloader::extract_zip(archive, destination);
    if (!extracted && extracted.error().empty()) {
        std::cerr << "extraction failed without a reason\n";
        std::abort();
    }
    for (const auto& entry : fs::directory_iterator(area, error)) {
        if (entry.path().filename() != "destination") {
            std::cerr << "extraction wrote outside the destination: " << entry.path() << '\n';
            std::abort();
        }
    }
    fs::remove_all(area, error);
    return 0;
}
