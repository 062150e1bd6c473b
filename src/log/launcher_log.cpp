// The process-wide slot LAUNCHER_LOG and its time-stamped lines.
#include "log/launcher_log.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "log/log_file.h"

namespace launcher_log {
namespace {

// Keeps one log file for the process in a shared slot and writes time-stamped lines to it. A new
// file is swapped in only after it has opened, so a failed open leaves the earlier log in use. A
// writer copies the pointer under the lock and writes after releasing it, so a replaced file stays
// open until its last writer is done.
std::mutex slot_mutex;
std::shared_ptr<LogFile> LAUNCHER_LOG;

std::shared_ptr<LogFile> current_log() {
    std::lock_guard lock(slot_mutex);
    return LAUNCHER_LOG;
}

}  // namespace

runtime::Status open_launcher_log(const std::filesystem::path& folder, std::uint64_t max_bytes) {
    auto file = LogFile::open(folder / kLogFileName, max_bytes);
    if (!file) return runtime::fail(file.error());
    std::lock_guard lock(slot_mutex);
    LAUNCHER_LOG = std::move(*file);
    return {};
}

void log_line(std::string_view line) {
    auto log = current_log();
    if (!log) return;
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    // A stamp with a four-digit year takes 21 characters, its trailing blank included, so 32 bytes
    // hold it.
    char stamp[32];
    std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
    log->write_line(std::string(stamp, length) + std::string(line));
}

}  // namespace launcher_log
