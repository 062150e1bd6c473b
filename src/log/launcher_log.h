// The launcher's log: one process-wide log file in the data folder's "logs" folder, written by the native
// side only (commands, answers, errors and run summaries; never secrets or whole manifests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "runtime/result.h"

namespace launcher_log {

inline constexpr std::string_view kLogFileName = "launcher.log";
// Each of the two files (current and previous) stays below this size.
inline constexpr std::uint64_t kLogFileCap = 1 << 20;

// Opens `folder`/launcher.log as the process's log (replacing one opened before); fails with the texts of
// LogFile::open. Until it succeeds, log_line does nothing.
runtime::Status open_launcher_log(const std::filesystem::path& folder, std::uint64_t max_bytes = kLogFileCap);

// Appends "<UTC time> <line>" to the process's log, if one is open. Never fails, safe from any thread.
void log_line(std::string_view line);

}  // namespace launcher_log
