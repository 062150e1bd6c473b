// A retry clock for tests: the jitter it is told to give, every wait it is asked for, and no real waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "downloader/update/retry_backoff.h"

namespace test_support {

class RecordedRetryClock final : public downloader::RetryClock {
  public:
    // Jitter units handed out in turn, the last one repeated; 0.5 (no jitter) when empty.
    std::vector<double> units;
    // Runs in place of each wait; its answer is the wait's (true: waited in full).
    std::function<bool(std::chrono::milliseconds)> on_sleep;
    std::vector<std::chrono::milliseconds> waits;

    double jitter_unit() override {
        if (units.empty()) return 0.5;
        return units[std::min(handed_++, units.size() - 1)];
    }
    bool sleep_for(std::chrono::milliseconds delay) override {
        waits.push_back(delay);
        return on_sleep ? on_sleep(delay) : true;
    }

  private:
    std::size_t handed_ = 0;
};

}  // namespace test_support
