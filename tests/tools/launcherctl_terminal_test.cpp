// The headless driver for a person at a terminal: progress and result lines, and the same driver run through
// a pseudo-terminal, where it speaks plainly unless --json is given.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "terminal_view.h"

namespace {

using Json = nlohmann::ordered_json;

TEST(TerminalView, ProgressLines) {
    struct Case {
        const char* payload;
        const char* line;  // nullptr: not a progress record
    };
    const Case cases[] = {
        {R"({"received":536870912,"total":1073741824,"speed":12897485,"phase":"client"})",
         "client  512.0 MB of 1.0 GB  12.3 MB/s  0:42 left"},
        {R"({"received":9996,"total":10000,"speed":839987.2,"phase":"hdmap"})",
         "hdmap  9.8 KB of 9.8 KB  820.3 KB/s  0:01 left"},
        {R"({"received":0,"total":4294967296,"speed":0,"phase":"client"})", "client  0 B of 4.0 GB  0 B/s"},
        {R"({"received":10,"total":1099511627776000,"speed":1})",
         "client  10 B of 1000.0 TB  1 B/s  305419896604:26:30 left"},
        {R"({"received":0,"total":0,"speed":0,"phase":"hdmap"})", "hdmap  up to date"},
        {R"({"received":200,"total":100,"speed":50})", "client  200 B of 100 B  50 B/s"},
        {R"({"received":-1,"total":100,"speed":50})", nullptr},
        {R"({"received":"1","total":100})", nullptr},
        {R"({"total":100})", nullptr},
        {R"([1,2])", nullptr},
        {"null", nullptr},
    };
    for (const auto& row : cases) {
        auto line = launcherctl::progress_line(Json::parse(row.payload));
        if (row.line == nullptr) {
            EXPECT_FALSE(line.has_value()) << row.payload;
        } else {
            EXPECT_EQ(line.value_or("<none>"), row.line) << row.payload;
        }
    }
}

TEST(TerminalView, ResultAndEventLines) {
    EXPECT_EQ(launcherctl::result_line("start_download", true, nullptr), "start_download: done");
    EXPECT_EQ(launcherctl::result_line("get_config", true, "http://127.0.0.1:9/x"),
              "get_config: http://127.0.0.1:9/x");
    EXPECT_EQ(launcherctl::result_line("get_config", true, Json::parse(R"({"OpenGL":"orvik"})")),
              R"(get_config: {"OpenGL":"orvik"})");
    EXPECT_EQ(launcherctl::result_line("has_staged_update", true, false), "has_staged_update: false");
    EXPECT_EQ(launcherctl::result_line("start_download", false, "Failed to fetch manifest: timed out"),
              "start_download failed: Failed to fetch manifest: timed out");
    EXPECT_EQ(launcherctl::event_line("update-staged", nullptr), "update-staged");
    EXPECT_EQ(launcherctl::event_line("download-complete", Json::parse(R"({"success":true})")),
              R"(download-complete: {"success":true})");
}

TEST(TerminalView, Durations) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0:00"},     {42, "0:42"},      {59, "0:59"},       {60, "1:00"},
        {3599, "59:59"}, {3600, "1:00:00"}, {36309, "10:05:09"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(launcherctl::human_duration(seconds), text) << seconds;
}

// Runs launcherctl on a pseudo-terminal (standard output and error both on it); answers everything it wrote.
struct PtyRun {
    bool started = false;  // false when this machine offers no pseudo-terminal
    int status = -1;
    std::string out;
};

PtyRun run_on_pty(const std::vector<std::string>& arguments, const test_support::TempDir& home) {
    std::vector<std::string> env_text = {"HOME=" + home.path().string(),
                                         "XDG_DATA_HOME=" + (home / "data").string(), "TERM=xterm"};
    std::vector<char*> argv;
    std::string program = LAUNCHERCTL_PATH;
    argv.push_back(program.data());
    std::vector<std::string> args = arguments;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    PtyRun run;
    if (pid < 0) return run;
    run.started = true;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            run.out.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    close(master);
    int raw = 0;
    waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(LauncherctlOnATerminal, PlainLinesUnlessJsonIsAsked) {
    test_support::TempDir home;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* out;  // the terminal turns "\n" into "\r\n"
    };
    const Case cases[] = {
        {{"--platform", "linux", "get_config", R"({"key":"CLIENTS"})"},
         0,
         "get_config: {\"OpenGL\":\"orvik\"}\r\n"},
        {{"--platform", "linux", "get_config", R"({"key":"nope"})"},
         1,
         "get_config failed: Config key 'nope' not set for platform 'linux'\r\n"},
        {{"has_staged_update"}, 0, "has_staged_update: false\r\n"},
        {{"--json", "--platform", "linux", "get_config", R"({"key":"CLIENTS"})"},
         0,
         "{\"command\":\"get_config\",\"ok\":{\"OpenGL\":\"orvik\"}}\r\n"},
        {{"--platform", "linux", "--json", "get_config", R"({"key":"nope"})"},
         1,
         "{\"command\":\"get_config\",\"error\":\"Config key 'nope' not set for platform 'linux'\"}\r\n"},
    };
    for (const auto& row : cases) {
        auto run = run_on_pty(row.arguments, home);
        if (!run.started) GTEST_SKIP() << "no pseudo-terminal available";
        EXPECT_EQ(run.status, row.status) << row.arguments.back();
        EXPECT_EQ(run.out, row.out) << row.arguments.back();
    }
}

TEST(LauncherctlOnATerminal, HelpListsEveryCommandWithItsArguments) {
    test_support::TempDir home;
    auto run = run_on_pty({"--help"}, home);
    if (!run.started) GTEST_SKIP() << "no pseudo-terminal available";
    EXPECT_EQ(run.status, 0);
    for (const char* expected :
         {"get_config '{\"key\":\"NAME\"}'", "read_client_files", "clean_client '{\"manifest\":{...}}'",
          "start_download", "apply_update", "has_staged_update", "repair_client",
          "start_game '{\"clientName\":\"NAME\"}'", "get_graphics_engine", "--json", "--batch",
          "--config FILE", "--platform NAME"}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
    }
}

}  // namespace
