// The real launcher on a private X display: its window, the embedded page calling the command handler, and
// the page's close button ending the process with status 0.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_test_server.h"
#include "temp_dir.h"

extern char** environ;

namespace {

bool have(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process with its standard error (or display number) read through a pipe.
struct Child {
    pid_t pid = -1;
    int output = -1;

    Child() = default;
    Child(Child&& other) noexcept
        : pid(std::exchange(other.pid, -1)), output(std::exchange(other.output, -1)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (output >= 0) ::close(output);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Reads until `text` appears in what the child wrote, or the deadline passes; what was read so far.
    std::string read_until(const std::string& text, std::chrono::seconds limit, std::string& seen) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (seen.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd ready{output, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
            auto n = ::read(output, buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return seen;
    }

    // The exit status, or -1 when the child did not end within `limit`.
    int wait_exit(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // The child's own output pipe tells when it is gone; until then wait for it to change.
            pollfd ready{output, POLLIN, 0};
            ::poll(&ready, 1, 100);
            char buffer[4096];
            if (ready.revents) (void)!::read(output, buffer, sizeof buffer);
        }
        return -1;
    }
};

// Starts `argv` with `env`, the pipe on file descriptor `pipe_target` (2 = standard error).
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int pipe_target) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end may sit on the target number itself: close it before the write end moves there.
    if (fds[0] != pipe_target) posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], pipe_target);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> environment;
    for (const auto& entry : env) environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environment.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.output = fds[0];
    return child;
}

// A private Xvfb on a display it picks itself; `display` (":N") stays empty when it did not start.
struct PrivateDisplay {
    Child xvfb;
    std::string display;
};

PrivateDisplay start_display() {
    PrivateDisplay started{
        spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
              {"PATH=/usr/bin:/bin"}, 3),
        {}};
    std::string number;
    started.xvfb.read_until("\n", std::chrono::seconds(30), number);
    if (!number.empty()) started.display = ":" + number.substr(0, number.find('\n'));
    return started;
}

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// A server on loopback that takes connections and never says a word: the kernel completes each handshake into
// the queue of a socket nobody accepts from.
struct SilentServer {
    int fd = -1;
    int port = 0;
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TEST(LauncherWindowTest, OpensThePageAnswersItAndClosesWithStatusZero) {
    if (!have("Xvfb") || !have("xdotool") || !have("xwininfo"))
        GTEST_SKIP() << "Xvfb, xdotool or xwininfo missing";
    test_support::TempDir home;

    // Xvfb picks a free display and writes its number to the pipe.
    PrivateDisplay screen = start_display();
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    const std::string& display = screen.display;

    Child launcher = spawn(
        {LAUNCHER_PATH},
        {"DISPLAY=" + display, "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
         "XDG_RUNTIME_DIR=" + home.path().string(), "LAUNCHER_BRIDGE_LOG=1", "PATH=/usr/bin:/bin"},
        2);
    ASSERT_GT(launcher.pid, 0);
    std::string log;
    // The page's own start-up reads its links through the command handler.
    launcher.read_until("get_config ok", std::chrono::seconds(90), log);
    ASSERT_NE(log.find("invoke get_config"), std::string::npos) << log;
    ASSERT_NE(log.find("get_config ok"), std::string::npos) << log;

    std::string x = "DISPLAY=" + display + " ";
    auto window = run_output(x + "xdotool search --name '^Quorvin Launcher$' 2>/dev/null | head -n1");
    ASSERT_FALSE(window.empty()) << "no window titled Quorvin Launcher";
    window = window.substr(0, window.find('\n'));
    auto info = run_output(x + "xwininfo -id " + window);
    EXPECT_NE(info.find("Width: 960"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 680"), std::string::npos) << info;
    // Centred on the 1280 x 800 screen.
    EXPECT_NE(info.find("Absolute upper-left X:  160"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  60"), std::string::npos) << info;
    if (const char* shot = std::getenv("LAUNCHER_SMOKE_SCREENSHOT")) {
        std::system((x + "import -window root '" + shot + "' >/dev/null 2>&1").c_str());
    }

    // The page's own close button, top right of its title bar.
    std::system((x + "xdotool mousemove --window " + window + " 938 20 click 1").c_str());
    launcher.read_until("window.close ok", std::chrono::seconds(30), log);
    EXPECT_NE(log.find("window.close ok"), std::string::npos) << log;
    EXPECT_EQ(launcher.wait_exit(std::chrono::seconds(30)), 0) << log;
}

// Frames other than the top one (same-origin, sandboxed, data:) try the message handler directly and the
// glue's hand-over in their own and the top frame's document: only the top frame's messages reach the shell.
TEST(LauncherWindowTest, OnlyTheTopFrameOfTheOwnPageReachesTheBridge) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb missing";
    test_support::TempDir home;
    PrivateDisplay screen = start_display();
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    const std::string& display = screen.display;

    Child probe = spawn({BRIDGE_FRAMES_PROBE_PATH},
                        {"DISPLAY=" + display, "HOME=" + home.path().string(),
                         "XDG_RUNTIME_DIR=" + home.path().string(), "PATH=/usr/bin:/bin"},
                        2);
    ASSERT_GT(probe.pid, 0);
    std::string log;
    probe.read_until("message done", std::chrono::seconds(90), log);
    ASSERT_NE(log.find("message done"), std::string::npos) << log;
    EXPECT_NE(log.find("message top-frame\n"), std::string::npos) << log;
    for (const char* frame : {"message frame", "message sandboxed-frame"}) {
        EXPECT_EQ(log.find(frame), std::string::npos) << frame << "\n" << log;
    }
    EXPECT_EQ(probe.wait_exit(std::chrono::seconds(30)), 0) << log;
}

// The embedded page under its policy: its first screen renders with its styles and fonts, its commands are
// answered and its news is fetched from the configured address; a script that got into the page cannot run an
// inline script, one from another origin, eval or an inline handler. No other load is refused.
TEST(LauncherWindowTest, ThePagePolicyRefusesInjectedScriptsAndLetsThePageWork) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb missing";
    test_support::HttpTestServer api;
    const std::string news =
        R"J([{"type":"news","title":"A","date":"today"},{"type":"event","title":"B","date":"x"}])J";
    api.set_route("/launcher/news.php",
                  {.body = news,
                   .headers = {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}}});
    api.set_route("/evil.js",
                  {.body = "window.__probeRan('foreign')",
                   .headers = {{"Content-Type", "text/javascript"}, {"Access-Control-Allow-Origin", "*"}}});
    test_support::TempDir home;
    PrivateDisplay screen = start_display();
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";

    Child probe = spawn({PAGE_POLICY_PROBE_PATH, api.base_url()},
                        {"DISPLAY=" + screen.display, "HOME=" + home.path().string(),
                         "XDG_RUNTIME_DIR=" + home.path().string(), "PATH=/usr/bin:/bin"},
                        2);
    ASSERT_GT(probe.pid, 0);
    std::string log;
    probe.read_until("message probe:done", std::chrono::seconds(90), log);
    ASSERT_NE(log.find("message probe:done"), std::string::npos) << log;

    const std::string page_shown =
        "message probe:page "
        R"J({"news":2,"panel":true,"font":"Outfit, Manrope, sans-serif",)J"
        R"J("background":"rgb(10, 10, 12)"})J";
    EXPECT_NE(log.find(page_shown), std::string::npos) << log;
    EXPECT_EQ(api.request_count("/launcher/news.php"), 1u);
    EXPECT_NE(log.find("message probe:eval-refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("message probe:ran"), std::string::npos) << log;
    EXPECT_EQ(api.request_count("/evil.js"), 0u);

    // Exactly the intruder's four attempts are refused.
    std::vector<std::string> refused;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("message probe:violation ")) refused.push_back(line.substr(24));
    }
    std::vector<std::string> expected{
        R"J({"directive":"script-src","blocked":"eval"})J",
        R"J({"directive":"script-src-attr","blocked":"inline"})J",
        R"J({"directive":"script-src-elem","blocked":")J" + api.base_url() + R"J(/evil.js"})J",
        R"J({"directive":"script-src-elem","blocked":"inline"})J",
    };
    std::ranges::sort(refused);
    std::ranges::sort(expected);
    EXPECT_EQ(refused, expected) << log;
    EXPECT_EQ(probe.wait_exit(std::chrono::seconds(30)), 0) << log;
}

// An installed stand-in client that the launcher may play while its CDN cannot be reached (the built-in
// configuration's): under the configured Linux client's name, it notes its process id in `starts` and waits.
struct PlayableInstall {
    std::filesystem::path data;
    std::filesystem::path starts;

    explicit PlayableInstall(const test_support::TempDir& home)
        : data(home / "data"), starts(home / "starts.txt") {
        const auto install = data / "Quorvin/orvik";
        test_support::write_file(install / "orvik",
                                 "#!/bin/sh\necho $$ >> '" + starts.string() + "'\nexec sleep 60\n");
        std::filesystem::permissions(install / "orvik", std::filesystem::perms::owner_all);
        std::string digest = run_output("md5sum '" + (install / "orvik").string() + "'").substr(0, 32);
        auto size = std::filesystem::file_size(install / "orvik");
        test_support::write_file(data / "com.quorvin.launcher/last_verified_manifest.json",
                                 R"({"version":1,"files":{"orvik":{"size":)" + std::to_string(size) +
                                     R"(,"hash":")" + digest +
                                     R"("}},"archive":{"name":"client.zip","size":1,"hash":"0"}})");
        test_support::write_file(data / "com.quorvin.launcher/settings.json", R"({"closeOnLaunch":false})");
    }

    // Waits (at most 30 s) until `count` clients noted their start; the process ids noted by then.
    std::vector<pid_t> wait_started(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (started().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return started();
    }

    // The process ids of the clients started so far.
    std::vector<pid_t> started() const {
        std::vector<pid_t> pids;
        std::istringstream lines(test_support::read_file(starts));
        for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
        return pids;
    }

    ~PlayableInstall() {
        for (pid_t pid : started()) {
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    }
};

// The launcher's window on `display` for the install's data folder, once its page found the client playable.
struct OpenWindow {
    Child launcher;
    std::string log;
    std::string window;  // the X window id, empty when none showed
};

OpenWindow open_window(const std::string& display, const test_support::TempDir& home,
                       const PlayableInstall& install) {
    OpenWindow opened{
        spawn({LAUNCHER_PATH},
              {"DISPLAY=" + display, "HOME=" + home.path().string(), "XDG_DATA_HOME=" + install.data.string(),
               "XDG_RUNTIME_DIR=" + home.path().string(), "LAUNCHER_BRIDGE_LOG=1", "PATH=/usr/bin:/bin"},
              2),
        {},
        {}};
    if (opened.launcher.pid <= 0) return opened;
    opened.launcher.read_until("check_installed_client ok true", std::chrono::seconds(90), opened.log);
    if (opened.log.find("check_installed_client ok true") == std::string::npos) return opened;
    auto window = run_output("DISPLAY=" + display +
                             " xdotool search --name '^Quorvin Launcher$' 2>/dev/null | head -n1");
    opened.window = window.substr(0, window.find('\n'));
    return opened;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Clicks at `x`, `y` of `window` `clicks` times.
void click(const std::string& display, const std::string& window, int x, int y, int clicks = 1) {
    std::system(("DISPLAY=" + display + " xdotool mousemove --window " + window + " " + std::to_string(x) +
                 " " + std::to_string(y) + " click --repeat " + std::to_string(clicks) + " --delay 60 1")
                    .c_str());
}

// Where the Play button lies (right of Retry in the bottom panel), and the page's close button.
constexpr int play_x = 550, play_y = 595;
constexpr int close_x = 938, close_y = 20;

// A double click on Play in the real window starts the game once. The CDN of the built-in configuration
// cannot be reached, so Play is offered for the installed client that matches its last verified manifest.
TEST(LauncherWindowTest, DoubleClickOnPlayStartsOneClient) {
    if (!have("Xvfb") || !have("xdotool") || !have("md5sum"))
        GTEST_SKIP() << "Xvfb, xdotool or md5sum missing";
    test_support::TempDir home;
    PlayableInstall install(home);
    PrivateDisplay screen = start_display();
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    OpenWindow opened = open_window(screen.display, home, install);
    ASSERT_FALSE(opened.window.empty()) << "no window titled Quorvin Launcher\n" << opened.log;
    Child& launcher = opened.launcher;
    std::string& log = opened.log;

    click(screen.display, opened.window, play_x, play_y, 2);
    launcher.read_until("start_game ok", std::chrono::seconds(30), log);
    // The page asks whether the client still runs a few seconds later; by then a second start would show.
    launcher.read_until("is_client_running ok", std::chrono::seconds(30), log);

    EXPECT_EQ(count_of(log, "invoke start_game"), 1u) << log;
    EXPECT_EQ(install.wait_started(1).size(), 1u);

    click(screen.display, opened.window, close_x, close_y);
    launcher.read_until("window.close ok", std::chrono::seconds(30), log);
    EXPECT_EQ(launcher.wait_exit(std::chrono::seconds(30)), 0) << log;
}

// A CDN that accepts the connection and never answers holds nothing up for a verified install: Play is
// offered while the check waits, and a click stops the check and starts the game, long before any time-out
// ends it. The CDN is reached through a proxy that never answers (the HTTP client takes proxies from the
// environment).
TEST(LauncherWindowTest, PlayWhileTheCdnHangsOnAVerifiedInstall) {
    if (!have("Xvfb") || !have("xdotool") || !have("md5sum"))
        GTEST_SKIP() << "Xvfb, xdotool or md5sum missing";
    SilentServer cdn;
    ASSERT_GT(cdn.port, 0);
    test_support::TempDir home;
    PlayableInstall install(home);
    PrivateDisplay screen = start_display();
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    const std::string& display = screen.display;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(cdn.port);
    Child launcher =
        spawn({LAUNCHER_PATH},
              {"DISPLAY=" + display, "HOME=" + home.path().string(), "XDG_DATA_HOME=" + install.data.string(),
               "XDG_RUNTIME_DIR=" + home.path().string(), "LAUNCHER_BRIDGE_LOG=1", "PATH=/usr/bin:/bin",
               "https_proxy=" + proxy, "HTTPS_PROXY=" + proxy, "http_proxy=" + proxy},
              2);
    ASSERT_GT(launcher.pid, 0);
    std::string log;
    launcher.read_until("invoke start_download", std::chrono::seconds(90), log);
    ASSERT_NE(log.find("invoke start_download"), std::string::npos) << log;
    auto window = run_output("DISPLAY=" + display +
                             " xdotool search --name '^Quorvin Launcher$' 2>/dev/null | head -n1");
    ASSERT_FALSE(window.empty()) << "no window titled Quorvin Launcher";
    window = window.substr(0, window.find('\n'));

    // Play, right of Cancel in the bottom panel, clicked until the page takes a click: once it heard that the
    // install is verified (a disabled button takes none).
    for (int tries = 0; tries < 60 && log.find("invoke cancel_download") == std::string::npos; ++tries) {
        click(display, window, play_x, play_y);
        launcher.read_until("invoke cancel_download", std::chrono::seconds(1), log);
    }
    ASSERT_NE(log.find("invoke cancel_download"), std::string::npos) << "Play was never offered\n" << log;
    launcher.read_until("start_game ok", std::chrono::seconds(30), log);
    EXPECT_NE(log.find("start_download error \"Download paused\""), std::string::npos) << log;
    ASSERT_NE(log.find("start_game ok"), std::string::npos) << log;
    // The check ended by the click, not by a failure of the silent server.
    EXPECT_EQ(log.find("check_installed_client"), std::string::npos) << log;
    EXPECT_LT(log.find("start_download error"), log.find("invoke start_game")) << log;
    if (const char* shot = std::getenv("LAUNCHER_HUNG_CDN_SCREENSHOT")) {
        std::system(("DISPLAY=" + display + " import -window root '" + shot + "' >/dev/null 2>&1").c_str());
    }
    EXPECT_EQ(install.wait_started(1).size(), 1u);

    click(display, window, close_x, close_y);
    launcher.read_until("window.close ok", std::chrono::seconds(30), log);
    EXPECT_EQ(launcher.wait_exit(std::chrono::seconds(30)), 0) << log;
}

// The game outlives the window that started it: a launcher opened again meanwhile shows it running, and
// clicks where Play was start nothing.
TEST(LauncherWindowTest, ALauncherOpenedWhileTheGameRunsStartsNoSecondCopy) {
    if (!have("Xvfb") || !have("xdotool") || !have("md5sum"))
        GTEST_SKIP() << "Xvfb, xdotool or md5sum missing";
    test_support::TempDir home;
    PlayableInstall install(home);
    PrivateDisplay screen = start_display();
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    {
        OpenWindow first = open_window(screen.display, home, install);
        ASSERT_FALSE(first.window.empty()) << "no window titled Quorvin Launcher\n" << first.log;
        click(screen.display, first.window, play_x, play_y);
        first.launcher.read_until("start_game ok", std::chrono::seconds(30), first.log);
        ASSERT_EQ(install.wait_started(1).size(), 1u) << first.log;
        click(screen.display, first.window, close_x, close_y);
        EXPECT_EQ(first.launcher.wait_exit(std::chrono::seconds(30)), 0) << first.log;
    }
    ASSERT_EQ(::kill(install.started()[0], 0), 0) << "the game ended with the window";

    OpenWindow second = open_window(screen.display, home, install);
    ASSERT_FALSE(second.window.empty()) << "no window titled Quorvin Launcher\n" << second.log;
    second.launcher.read_until("is_game_running ok true", std::chrono::seconds(30), second.log);
    ASSERT_NE(second.log.find("is_game_running ok true"), std::string::npos) << second.log;
    click(screen.display, second.window, play_x, play_y, 2);
    // The page asks again a few seconds later whether the game still runs; a start would have shown by then.
    const std::size_t asked = count_of(second.log, "invoke is_game_running");
    for (int i = 0; i < 30 && count_of(second.log, "invoke is_game_running") == asked; ++i)
        second.launcher.read_until("(output that never comes)", std::chrono::seconds(1), second.log);

    // Running is no button: the page does not even ask; the native guard would refuse if it did.
    EXPECT_EQ(count_of(second.log, "invoke start_game"), 0u) << second.log;
    EXPECT_EQ(install.started().size(), 1u) << second.log;
    click(screen.display, second.window, close_x, close_y);
    EXPECT_EQ(second.launcher.wait_exit(std::chrono::seconds(30)), 0) << second.log;
}

// A second start for the same data folder, on a session bus, hands over to the first launcher and ends
// without a window of its own, before its page ever runs a command.
TEST(LauncherWindowTest, ASecondStartHandsOverToTheRunningLauncher) {
    if (!have("Xvfb") || !have("xdotool") || !have("dbus-daemon"))
        GTEST_SKIP() << "Xvfb, xdotool or dbus-daemon missing";
    test_support::TempDir home;
    PrivateDisplay screen = start_display();
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    const std::string& display = screen.display;
    Child bus =
        spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {"PATH=/usr/bin:/bin"}, 3);
    std::string address;
    bus.read_until("\n", std::chrono::seconds(30), address);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    address = address.substr(0, address.find('\n'));

    const std::vector<std::string> env{"DISPLAY=" + display,
                                       "DBUS_SESSION_BUS_ADDRESS=" + address,
                                       "HOME=" + home.path().string(),
                                       "XDG_DATA_HOME=" + (home / "data").string(),
                                       "XDG_RUNTIME_DIR=" + home.path().string(),
                                       "LAUNCHER_BRIDGE_LOG=1",
                                       "NO_AT_BRIDGE=1",
                                       "PATH=/usr/bin:/bin"};
    Child first = spawn({LAUNCHER_PATH}, env, 2);
    ASSERT_GT(first.pid, 0);
    std::string first_log;
    first.read_until("get_config ok", std::chrono::seconds(90), first_log);
    ASSERT_NE(first_log.find("get_config ok"), std::string::npos) << first_log;

    Child second = spawn({LAUNCHER_PATH}, env, 2);
    ASSERT_GT(second.pid, 0);
    std::string second_log;
    second.read_until("already running", std::chrono::seconds(60), second_log);
    EXPECT_NE(second_log.find("already running"), std::string::npos) << second_log;
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), 0) << second_log;
    EXPECT_EQ(second_log.find("bridge: #"), std::string::npos) << "the second page ran:\n" << second_log;

    EXPECT_EQ(::kill(first.pid, 0), 0) << "the first launcher ended";
    auto windows =
        // --sync waits (here at most 30 s) until the window is listed, however slow the machine.
        run_output("DISPLAY=" + display +
                   " timeout 30 xdotool search --sync --name '^Quorvin Launcher$' 2>/dev/null");
    EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;
}
