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

// One chunk of a transfer: its length and when it arrived, in milliseconds after the attempt began.
struct Chunk {
    std::uint64_t length;
    int at_ms;
};

struct ThrottleCase {
    const char* name;
    std::uint64_t expected_length;
    std::vector<Chunk> chunks;
    std::vector<std::uint64_t> reported_at;
};

class Throttle : public testing::TestWithParam<ThrottleCase> {};

TEST_P(Throttle, ReportsAtTheRightCounts) {
    const auto& row = GetParam();
    auto start = Clock::now();
    ProgressThrottle throttle(row.expected_length, start);
    std::vector<std::uint64_t> reported;
    for (auto chunk : row.chunks) {
        if (auto report = throttle.add(chunk.length, start + std::chrono::milliseconds(chunk.at_ms)))
            reported.push_back(report->received);
    }
    EXPECT_EQ(reported, row.reported_at);
}

// A fast transfer delivering 64 KiB every millisecond for a second: about ten reports, the last one final.
std::vector<Chunk> fast_second() {
    std::vector<Chunk> chunks;
    for (int ms = 1; ms <= 1000; ++ms) chunks.push_back({65'536, ms});
    return chunks;
}

std::vector<std::uint64_t> every_tenth_of_a_second() {
    std::vector<std::uint64_t> counts;
    for (std::uint64_t ms = 100; ms < 1000; ms += 100) counts.push_back(ms * 65'536);
    counts.push_back(1000 * 65'536);
    return counts;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Throttle,
    testing::Values(
        ThrottleCase{"FastTransferReportsTenTimesASecond", 1000 * 65'536, fast_second(),
                     every_tenth_of_a_second()},
        ThrottleCase{"NothingBeforeTheFirstInterval", 1'000'000, {{500'000, 10}, {100, 99}}, {}},
        ThrottleCase{
            "IntervalCountsFromTheLastReport", 1'000'000, {{1, 100}, {1, 150}, {1, 199}, {1, 200}}, {1, 4}},
        // A slow transfer reports each chunk that comes after a pause, but never a count it already gave.
        ThrottleCase{"SlowChunksEachReported", 1'000'000, {{10, 300}, {0, 600}, {10, 900}}, {10, 20}},
        // The final count is reported however soon it follows the last report.
        ThrottleCase{"FinalCountNeverHeldBack", 3, {{1, 0}, {1, 1}, {1, 2}}, {3}},
        ThrottleCase{"FinalAfterAReport", 300, {{100, 150}, {200, 151}}, {100, 300}},
        // The server sent more than declared: the expected length passes by, the interval still counts.
        ThrottleCase{"LongerThanDeclared", 10, {{5, 1}, {70'000, 120}}, {70'005}}),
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
