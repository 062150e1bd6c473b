// The resume record reader: the file reader gives what the text reader gives (or refuses a record over its
// cap), and a record it accepts is written and read back equal, as text and through the file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "downloader/update/resume_record.h"
#include "work_folder.h"

namespace {

namespace fs = std::filesystem;

const downloader::TempFolder& work_folder() {
    static const downloader::TempFolder folder = [] {
        auto opened = downloader::TempFolder::open(fuzz_work_folder("resume"));
        if (!opened) std::abort();
        return std::move(*opened);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& folder = work_folder();
    {
        std::ofstream out(folder.path() / "found.resume", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const auto parsed = downloader::parse_resume_record(text);
    const auto read = downloader::read_resume_record(folder, "found.resume");
    if (size > downloader::kMaxResumeRecordSize) {
        if (read) std::abort();
    } else if (read.has_value() != parsed.has_value() || (read && *read != *parsed)) {
        std::abort();
    }
    if (!parsed) return 0;

    const auto again = downloader::parse_resume_record(downloader::resume_record_text(*parsed));
    if (!again || *again != *parsed) std::abort();
    if (!downloader::write_resume_record(folder, "written.resume", *parsed)) std::abort();
    const auto written = downloader::read_resume_record(folder, "written.resume");
    if (!written || *written != *parsed) std::abort();
    return 0;
}
