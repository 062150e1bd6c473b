// Payload of "download-progress" and the throttling rule every producer of it follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace downloader {

inline constexpr const char* kDownloadProgressEvent = "download-progress";
inline constexpr const char* kPhaseClient = "client";
inline constexpr const char* kPhaseHdmap = "hdmap";

struct DownloadProgress {
    std::uint64_t received = 0;  // bytes of the current download so far in this attempt
    std::uint64_t total = 0;     // expected length; 0 means nothing needs downloading
    double speed = 0.0;          // bytes per second averaged over the attempt
    std::string phase = kPhaseClient;
    bool operator==(const DownloadProgress&) const = default;
};

// {"received","total","speed","phase"} in that order.
nlohmann::ordered_json to_json(const DownloadProgress& progress);

// Decides, chunk by chunk within one download attempt, when a progress event is due: when the received count
// reaches the expected length (the final report is never held back), or when it has grown since the last
// report and kReportInterval has passed since then (or since the attempt began), so a fast transfer reports
// about ten times a second whatever its chunk size, and a slow one no more often.
class ProgressThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    struct Report {
        std::uint64_t received = 0;
        double speed = 0.0;  // received / seconds since the attempt began; 0.0 when no time has passed
    };

    explicit ProgressThrottle(std::uint64_t expected_length, Clock::time_point started = Clock::now());
    // `already_received` bytes of the same attempt arrived before this throttle took over (an archive's
    // directory ahead of its entries): they count in every report's received bytes and in its speed, and
    // `expected_length` includes them.
    ProgressThrottle(std::uint64_t expected_length, Clock::time_point started,
                     std::uint64_t already_received);

    // Counts one chunk; answers the report to emit when one is due.
    std::optional<Report> add(std::uint64_t chunk_length, Clock::time_point now = Clock::now());

    std::uint64_t received() const { return received_; }

    static constexpr std::chrono::milliseconds kReportInterval{100};

  private:
    std::uint64_t expected_length_;
    Clock::time_point started_;
    Clock::time_point last_report_at_;
    std::uint64_t received_ = 0;
    std::uint64_t last_reported_ = 0;
};

// `bytes` over the seconds from `started` to `now`; 0.0 when no time has passed.
double average_speed(std::uint64_t bytes, ProgressThrottle::Clock::time_point started,
                     ProgressThrottle::Clock::time_point now = ProgressThrottle::Clock::now());

}  // namespace downloader
