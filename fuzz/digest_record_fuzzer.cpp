// The digest record reader: a record it accepts holds exactly its header and whole entries within the entry
// cap, the two ways of taking a record on agree on every file, and what it read is written and read back
// the same.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "downloader/inventory/digest_record.h"
#include "work_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t any_count = 1 << 20;
constexpr std::int64_t every_file = std::numeric_limits<std::int64_t>::max();

const fs::path& work_folder() {
    return fuzz_work_folder("digests");
}

::timespec time_of(std::int64_t ns) {
    // Truncated, so that seconds times 10^9 plus the rest gives `ns` back without overflowing.
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The status a file met later would have if it were left as the record describes it.
struct stat status_of(const downloader::RememberedFile& file) {
    struct stat status {};
    status.st_mode = S_IFREG | 0644;
    status.st_dev = static_cast<dev_t>(file.device);
    status.st_ino = static_cast<ino_t>(file.inode);
    status.st_size = static_cast<off_t>(file.size);
    status.st_mtim = time_of(file.modified_ns);
    status.st_ctim = time_of(file.changed_ns);
    return status;
}

std::vector<downloader::RememberedFile> sorted(std::vector<downloader::RememberedFile> files) {
    auto key = [](const downloader::RememberedFile& file) { return std::pair(file.device, file.inode); };
    std::ranges::sort(files, {}, key);
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path found = work_folder() / "found.bin";
    {
        std::ofstream out(found, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto files = downloader::read_digest_record(found, any_count);
    if (files.empty()) return 0;

    const bool with_sha256 = size >= 8 && data[7] == '2';
    const std::size_t entry_size = with_sha256 ? 88 : 56;
    if (size < 8 || (size - 8) % entry_size != 0 || (size - 8) / entry_size != files.size()) std::abort();
    if (!downloader::read_digest_record(found, files.size() - 1).empty()) std::abort();
    for (const auto& file : files) {
        if (file.md5.size() != 32 || (!file.sha256.empty() && (!with_sha256 || file.sha256.size() != 64)))
            std::abort();
    }

    downloader::KnownDigests from_list;
    from_list.remember(files);
    downloader::KnownDigests from_record;
    downloader::remember_digest_record(found, any_count, from_record);
    if (from_list.size() != from_record.size()) std::abort();
    for (const auto& file : files) {
        const struct stat status = status_of(file);
        if (from_list.digests_of(status) != from_record.digests_of(status)) std::abort();
    }

    // Written back from a run that confirmed the same files (one entry per file, as a run has them).
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
    std::vector<downloader::RememberedFile> expected;
    downloader::KnownDigests confirmed;
    for (const auto& file : files) {
        if (!identities.emplace(file.device, file.inode).second) return 0;
        if (file.changed_ns >= every_file) continue;
        confirmed.record(status_of(file), file.md5, file.sha256);
        expected.push_back(file);
    }
    const fs::path written = work_folder() / "written.bin";
    if (!downloader::write_digest_record(written, confirmed, every_file)) std::abort();
    if (sorted(downloader::read_digest_record(written, any_count)) != sorted(expected)) std::abort();
    return 0;
}
