// Payload of "verify-progress", and its reporter: how many installed files a verification has read.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>

#include "runtime/event_sink.h"

namespace downloader {

inline constexpr const char* kVerifyProgressEvent = "verify-progress";

// {"checked": files read so far, "total": files found}.
nlohmann::ordered_json verify_progress_payload(std::size_t checked, std::size_t total);

// Emits "verify-progress" as the reading goes on, from any thread: the first count (0), then at most about
// ten a second, and the last file always, so the page ends on "N of N". Counts never go back.
class VerifyProgressReporter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kReportInterval{100};

    explicit VerifyProgressReporter(runtime::EventSink& events) : events_(events) {}

    void report(std::size_t checked, std::size_t total, Clock::time_point now = Clock::now());

  private:
    runtime::EventSink& events_;
    std::mutex mutex_;
    bool reported_ = false;
    std::size_t last_checked_ = 0;
    Clock::time_point last_at_{};
};

}  // namespace downloader
