// A size-capped log file: lines are appended until the next would pass the cap, then the file becomes the
// one previous file ("<name>.1", replacing an older one) and a new file starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "runtime/result.h"

namespace launcher_log {

inline constexpr std::string_view kOpenLogError = "Failed to open log file: ";
inline constexpr std::string_view kPreviousLogSuffix = ".1";

class LogFile {
  public:
    // Creates the folder of `path` when missing and opens `path` for appending (mode 0600); fails with
    // "Failed to open log file: " and the system's reason. `max_bytes` caps each of the two files.
    static runtime::Result<std::unique_ptr<LogFile>> open(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends `line` and a newline, rotating first when the file would grow past the cap (a longer line is
    // cut to the cap). Safe from any thread; a failed write is dropped, since logging never fails a caller.
    void write_line(std::string_view line);

    const std::filesystem::path& path() const { return path_; }

  private:
    LogFile(std::filesystem::path path, std::uint64_t max_bytes, int fd, std::uint64_t size);
    void rotate();

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    std::mutex mutex_;
    int fd_;
    std::uint64_t size_;
};

}  // namespace launcher_log
