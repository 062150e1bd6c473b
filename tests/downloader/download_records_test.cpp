// Event payloads (key order, number forms) and the progress throttling rule.
#include <gtest/gtest.h>

#include "downloader/update/download_complete.h"
#include "downloader/update/download_progress.h"

namespace {

using downloader::ProgressThrottle;
using Clock = ProgressThrottle::Clock;

TEST(DownloadRecords, JsonKeysInTheirOrder) {
    EXPECT_EQ(downloader::to_json(downloader::DownloadProgress{}).dump(),
              R"({"received":0,"total":0,"speed":0.0,"phase":"client"})");
    EXPECT_EQ(downloader::to_json(downloader::DownloadProgress{5, 10, 2.5, "hdmap"}).dump(),
              R"({"received":5,"total":10,"speed":2.5,"phase":"hdmap"})");
    EXPECT_EQ(downloader::to_json(downloader::DownloadComplete{false, {"Attempt 1: x"}, 0}).dump(),
              R"({"success":false,"errors":["Attempt 1: x"],"files_downloaded":0})");
    EXPECT_EQ(downloader::to_json(downloader::DownloadComplete{true, {}, 3}).dump(),
              R"({"success":true,"errors":[],"files_downloaded":3})");
}

struct ThrottleCase {
    const char* name;
    std::uint64_t expected_length;
    std::vector<std::uint64_t> chunks;
    std::vector<std::uint64_t> reported_at;
};

class Throttle : public testing::TestWithParam<ThrottleCase> {};

TEST_P(Throttle, ReportsAtTheRightCounts) {
    const auto& row = GetParam();
    auto start = Clock::now();
    ProgressThrottle throttle(row.expected_length, start);
    std::vector<std::uint64_t> reported;
    for (auto chunk : row.chunks) {
        if (auto report = throttle.add(chunk, start + std::chrono::seconds(1))) reported.push_back(report->received);
    }
    EXPECT_EQ(reported, row.reported_at);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Throttle,
    testing::Values(
        ThrottleCase{"TenThousandByteChunks", 100'000, std::vector<std::uint64_t>(10, 10'000), {70'000, 100'000}},
        ThrottleCase{"OneByteShortOfAStep", 1'000'000, {65'535}, {}},
        ThrottleCase{"ExactlyOneStep", 1'000'000, {65'536, 1, 65'535}, {65'536, 131'072}},
        ThrottleCase{"SmallFileReportsAtItsEnd", 3, {1, 1, 1}, {3}},
        // The server sent more than declared: the expected length passes by, steps still count.
        ThrottleCase{"LongerThanDeclared", 10, {5, 70'000}, {70'005}}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(Throttle, SpeedIsBytesPerSecondOfTheAttempt) {
    auto start = Clock::now();
    ProgressThrottle throttle(200'000, start);
    auto report = throttle.add(100'000, start + std::chrono::milliseconds(500));
    ASSERT_TRUE(report);
    EXPECT_DOUBLE_EQ(report->speed, 200'000.0);

    ProgressThrottle instant(10, start);
    auto immediate = instant.add(10, start);
    ASSERT_TRUE(immediate);
    EXPECT_EQ(immediate->speed, 0.0);
}

}  // namespace
