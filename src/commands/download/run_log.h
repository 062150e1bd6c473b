// The log's view of a download run: passes every event on and writes the run's steps and summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/event_sink.h"

namespace commands::download {

// Forwards each event unchanged to `inner`. Writes one log line per "download-step" and per completion,
// and counts the bytes received per phase, for the summary line `finish` writes: "<name> ended: <outcome>,
// <client bytes> client bytes, <HD map bytes> HD map bytes, <files> files, <seconds> s".
class RunLog final : public runtime::EventSink {
  public:
    RunLog(runtime::EventSink& inner, std::string name);

    void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

    // Writes the summary; `outcome` is "ok" or the error text.
    void finish(std::string_view outcome);

  private:
    runtime::EventSink& inner_;
    std::string name_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t client_bytes_ = 0;
    std::uint64_t hdmap_bytes_ = 0;
    std::uint64_t files_ = 0;
};

}  // namespace commands::download
