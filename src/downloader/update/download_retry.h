// Payload of "download-retry": an attempt failed and the run waits before the next one.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace downloader {

inline constexpr const char* kDownloadRetryEvent = "download-retry";

struct DownloadRetry {
    int attempt = 0;   // the attempt that comes after the wait, counted from 1
    int attempts = 0;  // how many attempts the run makes at most
    std::chrono::milliseconds delay{0};
    std::string reason;  // the failed attempt's text
};

// {"attempt","attempts","seconds","reason"} in that order; "seconds" is the delay as a decimal number.
nlohmann::ordered_json to_json(const DownloadRetry& retry);

}  // namespace downloader
