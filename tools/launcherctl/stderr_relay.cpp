/*
 * Descriptor 2 is swapped for the write end of a pipe, and a reader thread cuts what arrives into
 * lines for the sink. The destructor points descriptor 2 back at the saved one, which lets the
 * reader drain the pipe and finish before it is joined.
 */
#include "stderr_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace launcherctl {

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

StderrRelay::StderrRelay(LineSink sink) : sink_(std::move(sink)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    // The copy gets number 3 or above, so it never equals 2, the value by which the destructor
    // knows that no relay was set up.
    int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
        if (saved >= 0) ::close(saved);
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    ::close(ends[1]);
    original_ = saved;
    reader_ = std::thread([this, read_end = ends[0]] { relay(read_end); });
}

StderrRelay::~StderrRelay() {
    if (original_ == STDERR_FILENO) return;
    std::fflush(stderr);
    // The pipe's last write end goes, so the reader sees its end after the last line.
    ::dup2(original_, STDERR_FILENO);
    reader_.join();
    ::close(original_);
}

void StderrRelay::relay(int read_end) {
    std::string pending;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(read_end, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            sink_(pending.substr(start, end - start));
        }
        // Keeps the unfinished tail: after "ab\ncd" the sink has had "ab", and "cd" waits for the
        // next read.
        pending.erase(0, start);
    }
    if (!pending.empty()) sink_(pending);
    ::close(read_end);
}

}  // namespace launcherctl
