// Log lines of a download run.
#include "commands/download/run_log.h"

#include <algorithm>
#include <cstdio>

#include "downloader/update/download_complete.h"
#include "downloader/update/download_progress.h"
#include "downloader/update/download_step.h"
#include "log/launcher_log.h"

namespace commands::download {
namespace {

// Gives 0 for a missing key and for a value that is not stored as an unsigned integer, such as a
// negative number or a string, so an odd payload cannot throw here.
std::uint64_t unsigned_field(const nlohmann::ordered_json& payload, const char* key) {
    auto found = payload.find(key);
    if (found == payload.end() || !found->is_number_unsigned()) return 0;
    return found->get<std::uint64_t>();
}

}  // namespace

RunLog::RunLog(runtime::EventSink& inner, std::string name)
    : inner_(inner), name_(std::move(name)), started_(std::chrono::steady_clock::now()) {}

void RunLog::emit(std::string_view name, const nlohmann::ordered_json& payload) {
    // Forwarded before the payload is looked at, so an event without an object payload still
    // reaches the listener; the check below then keeps `value()` from throwing on it.
    inner_.emit(name, payload);
    if (!payload.is_object()) return;
    if (name == downloader::kDownloadProgressEvent) {
        std::uint64_t received = unsigned_field(payload, "received");
        if (payload.value("phase", std::string()) == downloader::kPhaseHdmap) {
            // Keeps the highest count seen: 500 followed by 300 stays 500. The client count below
            // instead takes the latest report, and skips one whose total is 0 or missing.
            hdmap_bytes_ = std::max(hdmap_bytes_, received);
        } else if (unsigned_field(payload, "total") > 0) {
            client_bytes_ = received;
        }
    } else if (name == downloader::kDownloadStepEvent) {
        launcher_log::log_line(name_ + " step: " + payload.value("step", std::string()));
    } else if (name == downloader::kDownloadCompleteEvent) {
        files_ = unsigned_field(payload, "files_downloaded");
        // A completion without a "success" field is logged as a failure. With errors "a" and "b"
        // the line ends in "failure; a; b".
        std::string line =
            name_ + " download-complete: " +
            (payload.value("success", false) ? std::string("success") : std::string("failure"));
        auto errors = payload.find("errors");
        if (errors != payload.end() && errors->is_array()) {
            for (const auto& text : *errors) {
                if (text.is_string()) line += "; " + text.get<std::string>();
            }
        }
        launcher_log::log_line(line);
    }
}

void RunLog::finish(std::string_view outcome) {
    // Measured from construction on the steady clock, so work done before the first event counts
    // and a change of the system time does not.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f s", seconds);
    launcher_log::log_line(name_ + " ended: " + std::string(outcome) + ", " + std::to_string(client_bytes_) +
                           " client bytes, " + std::to_string(hdmap_bytes_) + " HD map bytes, " +
                           std::to_string(files_) + " files, " + duration);
}

}  // namespace commands::download
