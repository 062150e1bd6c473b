// Payload of "download-complete": how a download run or an applied update ended.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace downloader {

inline constexpr const char* kDownloadCompleteEvent = "download-complete";

struct DownloadComplete {
    bool success = false;
    std::vector<std::string> errors;      // empty on success
    std::uint32_t files_downloaded = 0;   // 0 when nothing was needed or on failure
    bool operator==(const DownloadComplete&) const = default;
};

// {"success","errors","files_downloaded"} in that order.
nlohmann::ordered_json to_json(const DownloadComplete& complete);

}  // namespace downloader
