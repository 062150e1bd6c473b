// The wait between two download attempts: a delay that doubles after each failure, spread by jitter, and a
// clock whose sleep a pause ends at once.
#pragma once

#include <chrono>
#include <random>

namespace downloader {

// The wait after the first failed attempt; each later failure doubles it (1, 2, 4, 8 s …).
inline constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
// The longest wait, however many attempts failed.
inline constexpr std::chrono::milliseconds kMaxRetryDelay{30'000};
// Each wait is its nominal length times a factor drawn from [1 - kRetryJitter, 1 + kRetryJitter], so that
// many launchers cut off at once do not return to the server together.
inline constexpr double kRetryJitter = 0.2;
// Set in the environment to a number of milliseconds, the real clock waits at most that long (test suites and
// scripts that drive a failing CDN on purpose).
inline constexpr const char* kRetryDelayVariable = "QUORVIN_RETRY_DELAY_MS";

// The wait after `failures` failed attempts (1 or more): kFirstRetryDelay * 2^(failures - 1), at most
// kMaxRetryDelay, scaled by the jitter factor that `unit` (clamped to [0, 1]) picks, 0 the shortest and 1 the
// longest.
std::chrono::milliseconds retry_delay(int failures, double unit);

// Where the run takes its jitter from and how it waits. Tests substitute one that records and returns at
// once.
class RetryClock {
  public:
    virtual ~RetryClock() = default;
    // A number in [0, 1) for the jitter of the next wait.
    virtual double jitter_unit() = 0;
    // Waits `delay`; false when a cancel raised for this thread (transfer_cancel.h) ended the wait early.
    virtual bool sleep_for(std::chrono::milliseconds delay) = 0;
    // The longest wait this clock is asked for; the run shortens longer ones before announcing them.
    virtual std::chrono::milliseconds longest_wait() const { return std::chrono::milliseconds::max(); }
};

// The real clock: random jitter, a sleep that looks at the cancel flag every kCancelPoll, and waits no
// longer than kRetryDelayVariable says when it is set to a whole number.
class SystemRetryClock final : public RetryClock {
  public:
    static constexpr std::chrono::milliseconds kCancelPoll{20};

    SystemRetryClock();
    double jitter_unit() override;
    bool sleep_for(std::chrono::milliseconds delay) override;
    std::chrono::milliseconds longest_wait() const override { return longest_; }

  private:
    std::mt19937_64 random_;
    std::chrono::milliseconds longest_;
};

}  // namespace downloader
