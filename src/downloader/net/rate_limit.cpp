// The shared token bucket behind the download speed limit.
#include "downloader/net/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace downloader {
namespace {

using Clock = std::chrono::steady_clock;

class SystemRateClock final : public RateClock {
  public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

RateClock& system_rate_clock() {
    static SystemRateClock clock;
    return clock;
}

TransferRateLimit::TransferRateLimit(RateClock& clock) : clock_(clock) {}

double TransferRateLimit::burst_bytes() const {
    return static_cast<double>(rate_) * std::chrono::duration<double>(kBurst).count();
}

void TransferRateLimit::refill(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
    if (elapsed <= 0) return;
    balance_ = std::min(burst_bytes(), balance_ + elapsed * static_cast<double>(rate_));
}

void TransferRateLimit::set_bytes_per_second(std::uint64_t rate) {
    std::lock_guard lock(mutex_);
    if (rate == rate_) return;
    const auto now = clock_.now();
    if (rate_ == 0) {
        // A limit switched on starts with a full bucket, as after a quiet moment.
        rate_ = rate;
        balance_ = burst_bytes();
        refilled_ = now;
        return;
    }
    // What the old rate earned up to now counts at the old rate; any debt is then paid at the new one.
    refill(now);
    rate_ = rate;
    balance_ = std::min(balance_, burst_bytes());
}

std::uint64_t TransferRateLimit::bytes_per_second() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

std::uint64_t TransferRateLimit::bytes_taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

bool TransferRateLimit::take(std::uint64_t bytes, const std::function<bool()>& keep_waiting) {
    std::unique_lock lock(mutex_);
    taken_ += bytes;
    if (rate_ == 0) return true;
    refill(clock_.now());
    balance_ -= static_cast<double>(bytes);
    while (true) {
        if (rate_ == 0) {
            balance_ = 0;
            return true;
        }
        refill(clock_.now());
        if (balance_ >= 0) return true;
        const double debt_seconds = -balance_ / static_cast<double>(rate_);
        const auto wait = std::min<std::chrono::nanoseconds>(
            std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(debt_seconds * 1e9))), kRecheck);
        lock.unlock();
        if (!keep_waiting()) return false;
        clock_.sleep_for(wait);
        lock.lock();
    }
}

}  // namespace downloader
