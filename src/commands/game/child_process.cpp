// Program starts over posix_spawn (waited) and a double fork (detached), with exec failures reported back.
#include "commands/game/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

extern char** environ;

namespace commands::game {
namespace fs = std::filesystem;

namespace {

std::string os_error_text(int error) {
    char buffer[256];
    // GNU strerror_r: the text may or may not land in the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// argv for exec: the program name first, then the arguments; pointers into `storage`.
std::vector<char*> make_argv(std::string_view program, const std::vector<std::string>& args,
                             std::vector<std::string>& storage) {
    storage.clear();
    storage.emplace_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// What the forked copies tell the starter through the report pipe; one message is one write, which a pipe
// keeps whole.
struct Report {
    enum Kind : int { started = 0, failed = 1 } kind;
    int value;  // the started process's id, or the error number
};

// Only async-signal-safe calls from here on: the forked copy of a threaded process.
void report(int pipe_fd, Report message) {
    ssize_t ignored = ::write(pipe_fd, &message, sizeof message);
    (void)ignored;
}

[[noreturn]] void report_and_exit(int pipe_fd, int error) {
    report(pipe_fd, {Report::failed, error});
    _exit(127);
}

[[noreturn]] void exec_detached(const char* path, char* const* argv, const char* working_dir, int inherited,
                                int pipe_fd) {
    // A copy without close-on-exec, above the standard streams replaced below.
    if (inherited >= 0 && ::fcntl(inherited, F_DUPFD, 3) < 0) report_and_exit(pipe_fd, errno);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The launcher ignores SIGPIPE for its sockets; the game should not inherit that.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, nullptr);
    if (working_dir != nullptr && ::chdir(working_dir) != 0) report_and_exit(pipe_fd, errno);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) report_and_exit(pipe_fd, errno);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(null_fd, fd) < 0) report_and_exit(pipe_fd, errno);
    }
    if (null_fd > 2) ::close(null_fd);
    ::execve(path, argv, environ);
    report_and_exit(pipe_fd, errno);
}

pid_t wait_for(pid_t pid, int& status) {
    pid_t done;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    return done;
}

}  // namespace

runtime::Result<fs::path> find_program(std::string_view program) {
    if (program.empty()) return runtime::fail(os_error_text(ENOENT));
    if (program.find('/') != std::string_view::npos) return fs::path(program);
    const char* path_variable = std::getenv("PATH");
    std::string_view folders = path_variable != nullptr ? path_variable : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return runtime::fail(os_error_text(ENOENT));
}

runtime::Result<int> run_and_wait(std::string_view program, const std::vector<std::string>& args) {
    auto path = find_program(program);
    if (!path) return runtime::fail(path.error());
    std::vector<std::string> storage;
    auto argv = make_argv(program, args, storage);
    pid_t pid = 0;
    // glibc reports a failed exec here rather than as an exit status of 127.
    int error = ::posix_spawn(&pid, path->c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) return runtime::fail(os_error_text(error));
    int status = 0;
    if (wait_for(pid, status) < 0) return runtime::fail(os_error_text(errno));
    return status;
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int signal_number = WTERMSIG(status);
        std::string text = "signal: " + std::to_string(signal_number);
        if (const char* name = sigabbrev_np(signal_number)) text += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "unknown wait status: " + std::to_string(status);
}

runtime::Result<pid_t> start_detached(std::string_view program, const std::vector<std::string>& args,
                                      const fs::path& working_dir, int inherited) {
    auto path = find_program(program);
    if (!path) return runtime::fail(path.error());
    std::vector<std::string> storage;
    auto argv = make_argv(program, args, storage);
    const char* folder = working_dir.empty() ? nullptr : working_dir.c_str();

    // The middle process reports the program's process id; the write end closes on a successful exec, and an
    // error number arrives through it otherwise.
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return runtime::fail(os_error_text(errno));
    pid_t middle = ::fork();
    if (middle < 0) {
        int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return runtime::fail(os_error_text(error));
    }
    if (middle == 0) {
        ::close(channel[0]);
        ::setsid();
        pid_t game = ::fork();
        if (game < 0) report_and_exit(channel[1], errno);
        if (game == 0) exec_detached(path->c_str(), argv.data(), folder, inherited, channel[1]);
        // The game is orphaned at once and adopted by init (or the nearest subreaper).
        report(channel[1], {Report::started, game});
        _exit(0);
    }
    ::close(channel[1]);
    int status = 0;
    wait_for(middle, status);
    // Until every writer has gone: the middle process at its exit, the program at its exec.
    std::optional<int> error;
    pid_t started = -1;
    while (true) {
        Report message{};
        ssize_t n = ::read(channel[0], &message, sizeof message);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof message)) break;
        if (message.kind == Report::failed) error = message.value;
        if (message.kind == Report::started) started = message.value;
    }
    ::close(channel[0]);
    if (error) return runtime::fail(os_error_text(*error));
    if (started <= 0) return runtime::fail(os_error_text(ECHILD));
    return started;
}

}  // namespace commands::game
