// nginx for tests: started through the project's own start script, stopped by its process id.
#include "nginx_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// Runs nginx as a child process for a test: bash executes the start script with its standard
// output on a pipe, and the first line read from that pipe supplies the port for the base URL. The
// resulting object owns both the process id and the pipe's read end until stop() gives them up.
// access_log() then parses the log file in the work folder, so a test makes its requests, calls
// stop() and reads the log, in that order.
extern char** environ;

namespace test_support {
namespace {

namespace fs = std::filesystem;

bool executable(const fs::path& path) {
    // X_OK also holds for a folder that may be searched, so a folder named nginx is ruled out by
    // the second test.
    return ::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path);
}

}  // namespace

bool NginxServer::installed() {
    if (const char* path = std::getenv("PATH")) {
        std::stringstream folders(path);
        std::string folder;
        while (std::getline(folders, folder, ':'))
            if (!folder.empty() && executable(fs::path(folder) / "nginx")) return true;
    }
    return executable("/usr/sbin/nginx");
}

runtime::Result<std::unique_ptr<NginxServer>> NginxServer::start(const fs::path& folder,
                                                                 const fs::path& work_dir) {
    int pipe_ends[2];
    // Close-on-exec keeps both original ends out of the script; the copy that adddup2 makes on
    // standard output does not inherit the flag and survives.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return runtime::fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    const std::string script = CDN_SERVER_SCRIPT;
    const std::string folder_text = folder.string();
    const std::string work_text = work_dir.string();
    char* const argv[] = {const_cast<char*>("bash"),
                          const_cast<char*>(script.c_str()),
                          const_cast<char*>("--nginx"),
                          const_cast<char*>(folder_text.c_str()),
                          const_cast<char*>(work_text.c_str()),
                          nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // The parent's write end is closed by now; while it stayed open, the read loop below could
    // never see end of file if the script died silently.
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return runtime::fail("cannot start " + script);
    }
    // The first line is the port; the script writes it once the socket listens.
    std::string line;
    char c = 0;
    while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') line += c;
    // c keeps the last byte read, so output that ends without a newline, such as "80" and then end
    // of file, counts as a failed start rather than as a port.
    if (c != '\n' || line.empty()) {
        ::close(pipe_ends[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream errors(work_dir / "error.log");
        std::stringstream text;
        text << errors.rdbuf();
        return runtime::fail("nginx did not start (exit status " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ") " +
                             text.str());
    }
    return std::unique_ptr<NginxServer>(
        new NginxServer(pid, pipe_ends[0], "http://127.0.0.1:" + line, work_dir));
}

NginxServer::NginxServer(pid_t pid, int output, std::string base_url, fs::path work_dir)
    : pid_(pid), output_(output), base_url_(std::move(base_url)), work_dir_(std::move(work_dir)) {}

NginxServer::~NginxServer() {
    stop();
}

void NginxServer::stop() {
    // Clearing pid_ and output_ turns a second call, such as the destructor's after an explicit
    // stop(), into a no-op and keeps a reused process id from being signalled.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
}

std::vector<NginxLogLine> NginxServer::access_log() const {
    std::vector<NginxLogLine> lines;
    std::ifstream in(work_dir_ / "access.log");
    std::string text;
    // Lines look like: 3 1 206 "GET /a.zip?hash=x HTTP/1.1" 10 "bytes=10-19"
    while (std::getline(in, text)) {
        NginxLogLine line;
        std::istringstream fields(text);
        fields >> line.connection >> line.connection_request >> line.status;
        const auto first_quote = text.find('"');
        const auto second_quote = text.find('"', first_quote + 1);
        const auto range_start = text.rfind(" \"");
        // A line that lacks the three numbers or a complete quoted request is skipped, not
        // reported.
        if (!fields || first_quote == std::string::npos || second_quote == std::string::npos) continue;
        line.request = text.substr(first_quote + 1, second_quote - first_quote - 1);
        // The range must open after the request's closing quote, or rfind has found the request
        // itself. For ` "bytes=10-19"`, 14 characters long, skipping 2 and taking 14 - 3 = 11
        // leaves bytes=10-19.
        if (range_start != std::string::npos && range_start > second_quote && text.ends_with('"'))
            line.range = text.substr(range_start + 2, text.size() - range_start - 3);
        // nginx logs "-" for a header the client did not send.
        if (line.range == "-") line.range.clear();
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace test_support
