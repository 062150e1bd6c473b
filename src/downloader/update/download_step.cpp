// The "download-step" payload.
#include "downloader/update/download_step.h"

#include <string>

namespace downloader {

// Wraps the step's name in a one-key JSON object, copying the view so that the payload owns its
// text.
nlohmann::ordered_json step_payload(std::string_view step) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["step"] = std::string(step);
    return payload;
}

}  // namespace downloader
