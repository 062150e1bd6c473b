// Lines that other parts of the process write to standard error, handed over whole to a callback, so a
// live progress line can be ended before each of them is shown.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace launcherctl {

class StderrRelay {
  public:
    // Receives each complete line (without its line feed), and at the end what is left without one.
    using LineSink = std::function<void(const std::string& line)>;

    // Points standard error (descriptor 2) at a pipe read by a thread of its own; `original()` is the
    // terminal it pointed at before. Does nothing when the pipe cannot be made (original() is then 2).
    explicit StderrRelay(LineSink sink);
    // Points standard error back and waits until every relayed line has been handed over.
    ~StderrRelay();
    StderrRelay(const StderrRelay&) = delete;
    StderrRelay& operator=(const StderrRelay&) = delete;

    int original() const { return original_; }

  private:
    void relay(int read_end);
    LineSink sink_;
    int original_ = 2;
    std::thread reader_;
};

// Writes all of `text` to `fd`, a short write or an interruption notwithstanding.
void write_all(int fd, const std::string& text);

}  // namespace launcherctl
