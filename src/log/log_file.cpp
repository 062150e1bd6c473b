// The capped log file with one previous file.
#include "log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

namespace launcher_log {
namespace fs = std::filesystem;
namespace {

// Appends lines to a size-capped file and moves a full one aside to a single previous name.
// Opening reads the current length from the descriptor, so a log continued from an earlier run
// counts against the cap. Each write holds the mutex across the size check, the rotation and the
// write itself, which keeps lines from different threads whole and lets the rotation run without a
// lock of its own.
int open_for_append(const fs::path& path) {
    // O_NONBLOCK: a FIFO planted at the name fails at once (no reader) instead of holding the launcher.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

runtime::Result<std::unique_ptr<LogFile>> LogFile::open(const fs::path& path, std::uint64_t max_bytes) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return runtime::fail(std::string(kOpenLogError) + error.message());
    int fd = open_for_append(path);
    if (fd < 0) return runtime::fail(std::string(kOpenLogError) + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return runtime::fail(std::string(kOpenLogError) + "not a regular file");
    }
    return std::unique_ptr<LogFile>(
        new LogFile(path, max_bytes, fd, static_cast<std::uint64_t>(info.st_size)));
}

LogFile::LogFile(fs::path path, std::uint64_t max_bytes, int fd, std::uint64_t size)
    : path_(std::move(path)), max_bytes_(max_bytes), fd_(fd), size_(size) {}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Needs mutex_ held. The new file is opened before the old descriptor is closed, so after either
// early return fd_ still accepts lines.
void LogFile::rotate() {
    fs::path previous = path_;
    previous += kPreviousLogSuffix;
    // Renaming the open file keeps its content whole; the new file starts empty.
    if (::rename(path_.c_str(), previous.c_str()) != 0) return;
    int fd = open_for_append(path_);
    if (fd < 0) return;
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
}

void LogFile::write_line(std::string_view line) {
    // One byte is kept for the newline: with a cap of 10, a 25-byte line is cut to 9. The test for
    // 0 keeps the unsigned subtraction from wrapping.
    std::string text(line.substr(0, max_bytes_ > 0 ? max_bytes_ - 1 : 0));
    text += '\n';
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    // With a cap of 100 and 95 bytes present, a 5-byte text still fits and a 6-byte one rotates.
    // An empty file is not rotated, as that would replace the previous log with nothing.
    if (size_ > 0 && size_ + text.size() > max_bytes_) rotate();
    write_all(fd_, text);
    size_ += text.size();
}

}  // namespace launcher_log
