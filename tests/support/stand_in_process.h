// A stand-in for a running game client: a copy of /bin/sleep under a chosen program path, so the process list
// shows a process of that name until the stand-in is stopped or goes out of scope.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace test_support {

class StandInProcess {
  public:
    // Copies /bin/sleep to `program` (its folder made when missing, an earlier copy replaced) and starts it.
    explicit StandInProcess(const std::filesystem::path& program);
    ~StandInProcess();
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    // Kills the process and reaps it; nothing when it was never started or is already stopped.
    void stop();
    // posix_spawn returns once the new program runs, so /proc already shows it then.
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

}  // namespace test_support
