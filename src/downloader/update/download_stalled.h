// Payload of "download-stalled": the client archive's transfer has received nothing for a while, or bytes
// flow again after that.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

namespace downloader {

inline constexpr const char* kDownloadStalledEvent = "download-stalled";

// {"stalled": true, "seconds": idle seconds} once the transfer has been idle for the client's idle notice;
// {"stalled": false, "seconds": 0.0} at the first byte after that.
nlohmann::ordered_json stalled_payload(bool stalled, std::chrono::steady_clock::duration idle);

}  // namespace downloader
