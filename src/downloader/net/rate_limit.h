// The download speed limit: one token bucket that every transfer of an HTTP client draws its received bytes
// from, so that parallel requests together stay within the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace downloader {

// The time a limit reads and waits on. Tests substitute one that records each wait and returns at once.
class RateClock {
  public:
    virtual ~RateClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The steady clock and a real sleep.
RateClock& system_rate_clock();

// Bytes a second for all transfers together, or no limit (the start). Safe to share between threads.
//
// Received bytes are counted after they arrived: a transfer hands each piece to take(), which returns once
// the bucket is out of debt again, so the transfer reads nothing more meanwhile and the sender slows down to
// the limit. The bucket holds at most kBurst worth of bytes, so a quiet moment lets only that much through at
// once. A waiting transfer looks at the limit again at least every kRecheck, so a limit changed (or lifted)
// during a download holds within that time.
class TransferRateLimit {
  public:
    static constexpr std::chrono::milliseconds kBurst{250};
    static constexpr std::chrono::milliseconds kRecheck{100};

    explicit TransferRateLimit(RateClock& clock = system_rate_clock());
    TransferRateLimit(const TransferRateLimit&) = delete;
    TransferRateLimit& operator=(const TransferRateLimit&) = delete;

    // 0 lifts the limit; transfers waiting on it go on at once.
    void set_bytes_per_second(std::uint64_t rate);
    // 0 when there is no limit.
    std::uint64_t bytes_per_second() const;

    // Counts `bytes` just received and waits until the transfers together are within the limit again.
    // `keep_waiting` is asked before each sleep; when it answers false the wait ends at once and take()
    // returns false (a cancelled download). Returns true at once while there is no limit.
    bool take(std::uint64_t bytes, const std::function<bool()>& keep_waiting);

    // Every byte counted so far, limited or not.
    std::uint64_t bytes_taken() const;

  private:
    // Adds what the time since the last refill earned at the current rate, up to the burst.
    void refill(std::chrono::steady_clock::time_point now);
    double burst_bytes() const;

    RateClock& clock_;
    mutable std::mutex mutex_;
    std::uint64_t rate_ = 0;
    // Bytes that may still arrive without waiting; negative while transfers are ahead of the limit.
    double balance_ = 0;
    std::chrono::steady_clock::time_point refilled_{};
    std::uint64_t taken_ = 0;
};

}  // namespace downloader
