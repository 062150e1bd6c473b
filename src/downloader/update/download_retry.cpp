// The "download-retry" payload.
#include "downloader/update/download_retry.h"

namespace downloader {

nlohmann::ordered_json to_json(const DownloadRetry& retry) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["attempt"] = retry.attempt;
    json["attempts"] = retry.attempts;
    // Converted to double before dividing, so part seconds survive: a delay of 1,500 ms is written
    // as 1.5, not 1.
    json["seconds"] = static_cast<double>(retry.delay.count()) / 1000.0;
    json["reason"] = retry.reason;
    return json;
}

}  // namespace downloader
