// Payload of "download-step": the step a run has moved on to where no progress event tells it.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace downloader {

inline constexpr const char* kDownloadStepEvent = "download-step";
// The downloaded archive is being unpacked into the install folder.
inline constexpr const char* kStepUnpacking = "unpacking";
// The unpacked files are being checked against the manifest.
inline constexpr const char* kStepVerifying = "verifying";

// {"step": step}.
nlohmann::ordered_json step_payload(std::string_view step);

}  // namespace downloader
