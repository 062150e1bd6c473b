// Unpacking an archive while another thread is still writing it: each entry waits for its own bytes, and a
// download that ends early (or starts over) ends the unpacking with the download's reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader/archive/extract_zip.h"
#include "downloader/archive/zip_directory.h"
#include "downloader/update/arriving_archive.h"
#include "published_client.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;

struct ArrivalCase {
    const char* name;
    // Bytes written before the download ends; the whole archive when empty.
    std::optional<double> cut_at;
    // The download starts over from the first byte once the cut is reached.
    bool sent_again;
    // The unpacking's failure text; empty for success.
    std::string error;
};

class ArrivingZip : public testing::TestWithParam<ArrivalCase> {};

TEST_P(ArrivingZip, EachEntryWaitsForItsBytes) {
    const auto& row = GetParam();
    test_support::TempDir root;
    std::vector<test_support::ZipEntrySpec> entries;
    for (std::uint32_t i = 0; i < 8; ++i) {
        entries.push_back({"data/part_" + std::to_string(i) + ".bin",
                           test_support::random_bytes(20'000, i),
                           test_support::ZipMethod::stored,
                           {}});
    }
    test_support::write_zip(root / "client.zip", entries);
    const std::string archive = test_support::read_file(root / "client.zip");
    UniqueFd whole(::open((root / "client.zip").c_str(), O_RDONLY | O_CLOEXEC));
    auto directory = read_zip_directory(whole.get());
    ASSERT_TRUE(directory) << directory.error();

    const fs::path growing = root / "growing.zip";
    UniqueFd writer(::open(growing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(writer.get(), 0);
    ArrivingArchive arriving;
    const std::size_t end = row.cut_at
                                ? static_cast<std::size_t>(*row.cut_at * static_cast<double>(archive.size()))
                                : archive.size();
    std::thread download([&] {
        arriving.begin(UniqueFd(::open(growing.c_str(), O_RDONLY | O_CLOEXEC)), 0);
        for (std::size_t at = 0; at < end; at += 4096) {
            const std::size_t length = std::min<std::size_t>(4096, end - at);
            ASSERT_EQ(::pwrite(writer.get(), archive.data() + at, length, static_cast<off_t>(at)),
                      static_cast<ssize_t>(length));
            arriving.advance(at + length);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (row.sent_again) arriving.begin(UniqueFd(::open(growing.c_str(), O_RDONLY | O_CLOEXEC)), 0);
        arriving.end(row.cut_at && !row.sent_again ? std::optional<std::string>("connection dropped")
                                                   : std::nullopt);
    });

    auto extracted = extract_arriving_zip(
        *directory, [&](std::uint64_t length) { return arriving.wait_for(length); }, root / "install");
    download.join();

    if (row.error.empty()) {
        ASSERT_TRUE(extracted) << extracted.error();
    } else {
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error(), row.error);
    }
    // What is unpacked is whole, and nothing lies beyond the last byte that arrived (entries before it may
    // not be reached once the download has failed).
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const fs::path path = root / "install" / entries[i].name;
        const std::uint64_t next = i + 1 < entries.size() ? directory->entries[i + 1].local_header_offset
                                                          : directory->location.offset;
        if (row.error.empty() || fs::exists(path)) {
            EXPECT_EQ(test_support::read_file(path), entries[i].content) << path;
        }
        if (next > end) {
            EXPECT_FALSE(fs::exists(path)) << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, ArrivingZip,
    testing::Values(ArrivalCase{"Whole", std::nullopt, false, ""},
                    ArrivalCase{"DroppedHalfWay", 0.5, false, "Zip entry error: connection dropped"},
                    ArrivalCase{"SentAgainFromTheStart", 0.5, true,
                                "Zip entry error: the archive was sent again from its start"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace downloader
