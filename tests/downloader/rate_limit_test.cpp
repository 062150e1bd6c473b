// The shared speed limit on a clock that moves only when the limit waits: how long it holds transfers back,
// with one transfer or several, when the limit changes under a waiting transfer, and when a cancel ends a
// wait.
#include "downloader/net/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "stepped_rate_clock.h"

namespace downloader {
namespace {

using namespace std::chrono_literals;
using test_support::SteppedRateClock;

constexpr std::uint64_t MB = 1'000'000;
const auto keep_waiting = [] { return true; };

double seconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

double burst_of(std::uint64_t rate) {
    return static_cast<double>(rate) * seconds(TransferRateLimit::kBurst);
}

TEST(TransferRateLimit, WithoutALimitNothingWaitsAndEveryByteIsCounted) {
    SteppedRateClock clock;
    TransferRateLimit limit(clock);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(limit.take(10 * MB, keep_waiting));
    EXPECT_TRUE(clock.waits().empty());
    EXPECT_EQ(limit.bytes_taken(), 1000 * MB);
    EXPECT_EQ(limit.bytes_per_second(), 0u);
}

TEST(TransferRateLimit, ATransferFasterThanTheLimitIsHeldToIt) {
    struct Case {
        std::uint64_t rate;
        std::uint64_t piece;
        std::uint64_t total;
    };
    const Case cases[] = {
        {5 * MB, 512 * 1024, 100 * MB},  // the benchmark's limit, libcurl's largest pieces
        {5 * MB, 16 * 1024, 100 * MB},   // and its smallest
        {100'000, 16 * 1024, 2 * MB},    // 0.1 MB/s: pieces larger than a tenth of a second
        {1'000 * MB, 512 * 1024, 20'000 * MB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " B/s in pieces of " << c.piece);
        SteppedRateClock clock;
        TransferRateLimit limit(clock);
        limit.set_bytes_per_second(c.rate);
        std::uint64_t sent = 0;
        for (; sent < c.total; sent += c.piece) ASSERT_TRUE(limit.take(c.piece, keep_waiting));
        // A full bucket goes at once; everything after it at the rate.
        const double expected = (static_cast<double>(sent) - burst_of(c.rate)) / static_cast<double>(c.rate);
        EXPECT_NEAR(seconds(clock.waited()), expected, expected * 1e-4);
        for (auto wait : clock.waits()) EXPECT_LE(wait, TransferRateLimit::kRecheck);
    }
}

TEST(TransferRateLimit, TimeSpentReceivingCountsAndAQuietMomentSavesOnlyTheBurst) {
    SteppedRateClock clock;
    TransferRateLimit limit(clock);
    limit.set_bytes_per_second(1 * MB);
    // A transfer slower than the limit never waits.
    for (int i = 0; i < 50; ++i) {
        clock.advance(100ms);
        ASSERT_TRUE(limit.take(100'000, keep_waiting));
    }
    EXPECT_TRUE(clock.waits().empty());
    // Ten quiet seconds let a quarter of a second's worth through, not ten seconds' worth.
    clock.advance(10s);
    ASSERT_TRUE(limit.take(2 * MB, keep_waiting));
    EXPECT_EQ(clock.waited(), 1750ms);
}

TEST(TransferRateLimit, TransfersRunningAtOnceShareTheLimit) {
    SteppedRateClock clock;
    TransferRateLimit limit(clock);
    limit.set_bytes_per_second(1 * MB);
    // Taken in turn: the first transfer empties the bucket, so the second one waits for its bytes.
    ASSERT_TRUE(limit.take(250'000, keep_waiting));
    EXPECT_TRUE(clock.waits().empty());
    ASSERT_TRUE(limit.take(250'000, keep_waiting));
    EXPECT_EQ(clock.waited(), 250ms);

    // On threads of their own: together they wait at least as long as one transfer of all their bytes.
    SteppedRateClock shared_clock;
    TransferRateLimit shared(shared_clock);
    shared.set_bytes_per_second(1 * MB);
    std::vector<std::thread> transfers;
    for (int t = 0; t < 4; ++t) {
        transfers.emplace_back([&] {
            for (int i = 0; i < 16; ++i) shared.take(64'000, keep_waiting);
        });
    }
    for (auto& transfer : transfers) transfer.join();
    EXPECT_EQ(shared.bytes_taken(), 4 * 16 * 64'000u);
    EXPECT_GE(seconds(shared_clock.waited()), (4 * 16 * 64'000 - burst_of(1 * MB)) / (1 * MB) - 1e-6);
}

TEST(TransferRateLimit, ALimitChangedDuringAWaitHoldsFromTheNextLook) {
    struct Case {
        const char* label;
        std::uint64_t changed_to;
        std::chrono::nanoseconds waited;
        std::size_t waits;
    };
    // 1 MB of debt at 1 MB/s; after the first look (100 ms, 0.1 MB paid) the limit changes.
    const Case cases[] = {
        {"raised tenfold: the 0.9 MB left take 90 ms", 10 * MB, 190ms, 2},
        {"lowered to 0.1 MB/s: the 0.9 MB left take 9 s", 100'000, 9100ms, 91},
        {"lifted: no more waiting", 0, 100ms, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SteppedRateClock clock;
        TransferRateLimit limit(clock);
        limit.set_bytes_per_second(1 * MB);
        bool changed = false;
        clock.on_sleep = [&] {
            if (!std::exchange(changed, true)) limit.set_bytes_per_second(c.changed_to);
        };
        ASSERT_TRUE(limit.take(1'250'000, keep_waiting));
        EXPECT_EQ(clock.waits().front(), TransferRateLimit::kRecheck);
        // The last wait may leave a rounding error of a nanosecond's worth for one more look.
        EXPECT_GE(clock.waits().size(), c.waits);
        EXPECT_LE(clock.waits().size(), c.waits + 1);
        EXPECT_NEAR(seconds(clock.waited()), seconds(c.waited), 1e-6);
    }
}

TEST(TransferRateLimit, ACancelEndsTheWaitAtOnce) {
    SteppedRateClock clock;
    TransferRateLimit limit(clock);
    limit.set_bytes_per_second(100'000);
    std::atomic<bool> cancelled{false};
    clock.on_sleep = [&] { cancelled = true; };
    // Raised during the first wait of a 10 s debt: the next look ends it.
    EXPECT_FALSE(limit.take(1'025'000, [&] { return !cancelled.load(); }));
    EXPECT_EQ(clock.waits().size(), 1u);
    // Already raised: no wait at all, but the bytes still count.
    EXPECT_FALSE(limit.take(1'000'000, [] { return false; }));
    EXPECT_EQ(clock.waits().size(), 1u);
    EXPECT_EQ(limit.bytes_taken(), 2'025'000u);
}

}  // namespace
}  // namespace downloader
