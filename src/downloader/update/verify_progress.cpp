// The "verify-progress" payload and its throttle.
#include "downloader/update/verify_progress.h"

namespace downloader {

nlohmann::ordered_json verify_progress_payload(std::size_t checked, std::size_t total) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["checked"] = checked;
    payload["total"] = total;
    return payload;
}

void VerifyProgressReporter::report(std::size_t checked, std::size_t total, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Reading threads finish out of order: a count below one already shown is old news.
    if (reported_ && checked <= last_checked_) return;
    const bool last = checked == total;
    if (reported_ && !last && now - last_at_ < kReportInterval) return;
    reported_ = true;
    last_checked_ = checked;
    last_at_ = now;
    events_.emit(kVerifyProgressEvent, verify_progress_payload(checked, total));
}

}  // namespace downloader
