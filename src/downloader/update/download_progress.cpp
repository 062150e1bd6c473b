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

// Starting last_report_at_ at the attempt's start holds the first report back for a full interval
// too, unless the download completes sooner.
ProgressThrottle::ProgressThrottle(std::uint64_t expected_length, Clock::time_point started)
    : expected_length_(expected_length), started_(started), last_report_at_(started) {}

std::optional<ProgressThrottle::Report> ProgressThrottle::add(std::uint64_t chunk_length,
                                                              Clock::time_point now) {
    received_ += chunk_length;
    const bool final = received_ == expected_length_;
    // With 1,000 bytes expected, 300 arriving at 40 ms are only counted; 300 more at 120 ms report
    // 600. An empty chunk reports nothing unless the total is already reached.
    if (!final && (received_ == last_reported_ || now - last_report_at_ < kReportInterval))
        return std::nullopt;
    last_reported_ = received_;
    last_report_at_ = now;
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count();
    double seconds = static_cast<double>(elapsed) / 1e9;
    // An average since the start: 5,000,000 bytes after 2 s give 2,500,000.
    double speed = seconds > 0.0 ? static_cast<double>(received_) / seconds : 0.0;
    return Report{received_, speed};
}

}  // namespace downloader
