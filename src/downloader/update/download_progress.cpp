// Progress payload and throttling.
#include "downloader/update/download_progress.h"

namespace downloader {

nlohmann::ordered_json to_json(const DownloadProgress& progress) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["received"] = progress.received;
    json["total"] = progress.total;
    json["speed"] = progress.speed;
    json["phase"] = progress.phase;
    return json;
}

ProgressThrottle::ProgressThrottle(std::uint64_t expected_length, Clock::time_point started)
    : ProgressThrottle(expected_length, started, 0) {}

ProgressThrottle::ProgressThrottle(std::uint64_t expected_length, Clock::time_point started,
                                   std::uint64_t already_received)
    : expected_length_(expected_length),
      started_(started),
      last_report_at_(started),
      received_(already_received),
      last_reported_(already_received) {}

std::optional<ProgressThrottle::Report> ProgressThrottle::add(std::uint64_t chunk_length,
                                                              Clock::time_point now) {
    received_ += chunk_length;
    const bool final = received_ == expected_length_;
    if (!final && (received_ == last_reported_ || now - last_report_at_ < kReportInterval))
        return std::nullopt;
    last_reported_ = received_;
    last_report_at_ = now;
    return Report{received_, average_speed(received_, started_, now)};
}

double average_speed(std::uint64_t bytes, ProgressThrottle::Clock::time_point started,
                     ProgressThrottle::Clock::time_point now) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
    double seconds = static_cast<double>(elapsed) / 1e9;
    return seconds > 0.0 ? static_cast<double>(bytes) / seconds : 0.0;
}

}  // namespace downloader
