// A clock for speed-limit tests: time stands still until a wait moves it on by exactly that wait, and every
// wait is recorded. Safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "downloader/net/rate_limit.h"

namespace test_support {

class SteppedRateClock final : public downloader::RateClock {
  public:
    // Runs after each wait, outside the clock's lock (to change the limit or raise a cancel meanwhile).
    std::function<void()> on_sleep;

    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(duration);
            now_ += duration;
        }
        if (on_sleep) on_sleep();
    }
    // Time passing without a wait, as while bytes are on their way.
    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard lock(mutex_);
        now_ += duration;
    }
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    std::chrono::nanoseconds waited() const {
        std::lock_guard lock(mutex_);
        std::chrono::nanoseconds total{0};
        for (auto wait : waits_) total += wait;
        return total;
    }

  private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace test_support
