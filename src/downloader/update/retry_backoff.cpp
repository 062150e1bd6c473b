// Back-off delays and the real clock that sleeps them.
#include "downloader/update/retry_backoff.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "downloader/net/transfer_cancel.h"

namespace downloader {

// Works out the wait between download attempts and sleeps it in short slices that a cancel can cut
// off. After 3 failures the nominal wait is 1000 << 2 = 4000 ms; a unit of 0 makes it 3200 and 1
// makes it 4800. Jitter is applied after the cap, so a wait can reach 36000 ms.
std::chrono::milliseconds retry_delay(int failures, double unit) {
    // Limits the shift to 0 through 15, so many failures cannot overflow it.
    const int doublings = std::clamp(failures, 1, 16) - 1;
    const auto nominal = std::min<std::chrono::milliseconds::rep>(kFirstRetryDelay.count() << doublings,
                                                                  kMaxRetryDelay.count());
    const double factor = 1.0 - kRetryJitter + 2.0 * kRetryJitter * std::clamp(unit, 0.0, 1.0);
    return std::chrono::milliseconds(std::llround(static_cast<double>(nominal) * factor));
}

namespace {

std::chrono::milliseconds longest_wait_from_environment() {
    const char* value = std::getenv(kRetryDelayVariable);
    if (value == nullptr) return std::chrono::milliseconds::max();
    const std::string_view text(value);
    std::chrono::milliseconds::rep parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text must be a non-negative number: "500" counts, while "500ms" or "-1" leaves the
    // wait unlimited.
    if (error != std::errc() || end != text.data() + text.size() || parsed < 0)
        return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(parsed);
}

}  // namespace

SystemRetryClock::SystemRetryClock()
    : random_(std::random_device{}()), longest_(longest_wait_from_environment()) {}

double SystemRetryClock::jitter_unit() {
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

bool SystemRetryClock::sleep_for(std::chrono::milliseconds delay) {
    // A fixed deadline on the steady clock keeps slice overruns from adding up.
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!transfer_cancel_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kCancelPoll));
    }
    return false;
}

}  // namespace downloader
