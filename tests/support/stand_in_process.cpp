/*
 * Runs a copy of the sleep binary from the chosen path; `pid_` is positive only while a child
 * remains to be killed and reaped.
 */
#include "stand_in_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace test_support {

StandInProcess::StandInProcess(const std::filesystem::path& program) {
    std::error_code failed;
    std::filesystem::create_directories(program.parent_path(), failed);
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing,
                               failed);
    if (failed) return;
    std::string path = program.string();
    // Ends the child after ten minutes should the destructor never run.
    char seconds[] = "600";
    char* argv[] = {path.data(), seconds, nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
}

StandInProcess::~StandInProcess() {
    stop();
}

void StandInProcess::stop() {
    // Without this guard, kill with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace test_support
