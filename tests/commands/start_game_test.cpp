// "start_game": argument errors, the staged-update refusal, client lookup, the macOS bundle preparation with
// stub system programs, a real detached client that outlives the launcher, and one game at a time across
// launcher processes.
#include "commands/game/start_game.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/config/config.h"
#include "commands/download/staged_update_slot.h"
#include "commands/game/client_process.h"
#include "commands/game/game_guard.h"
#include "lib/command_router.h"
#include "platform/platform_key.h"
#include "scoped_env.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using platform::Platform;

// Upper limit for each waiting loop here. The loops return as soon as their condition holds, so
// the full time is spent only when something has gone wrong, and the test then fails instead of
// hanging.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Everything the first writer of a FIFO writes until it closes it; nothing when no writer came in time.
std::optional<std::string> read_fifo(const fs::path& path) {
    // With O_NONBLOCK the open returns at once even when no writer has come. A blocking open would
    // wait for one without limit and never reach the deadline below.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    std::string data;
    std::optional<std::string> result;
    while (true) {
        // Worked out anew in each round, so interrupted calls and data arriving in pieces do not
        // stretch the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Until a writer has come, a Linux FIFO reports neither data nor hang-up.
        pollfd watch{fd, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Zero means that the time is up. The result stays empty then, even if some data was read,
        // because the writer has not closed yet and the text may be incomplete.
        if (ready <= 0) break;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // End of file: the writer has closed. A writer that wrote nothing gives an empty
            // string here, which differs from no writer at all.
            result = data;
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
    close(fd);
    return result;
}

// The mode is set after writing, so the file ends up with exactly these bits whatever the umask
// is. Scripts need an execute bit to be run as programs.
void write_program(const fs::path& path, const std::string& script,
                   fs::perms mode = static_cast<fs::perms>(0755)) {
    test_support::write_file(path, script);
    fs::permissions(path, mode);
}

// True when this process has no child left, finished or not: a detached start leaves none behind.
bool has_no_children() {
    // waitpid gives 0 while a child still runs and a process id for a finished one, which it also
    // collects. Only -1 with ECHILD means that there is none, and errno is read only after that
    // failure.
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// Waits until no game started from this installation runs: the "open" that waits for it has ended.
bool wait_until_no_game() {
    // Asks about the installation of the currently selected platform and environment; the overload
    // below takes the lock folder instead.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (commands::game::is_game_running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether process `pid` has `file` open.
bool holds_file(pid_t pid, const fs::path& file) {
    std::error_code error;
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
    // Uses error codes throughout, because descriptors can close and the process can end during
    // the walk. A link that cannot be read gives an empty path, which does not match, and a
    // missing process gives false. Paths are compared as text, so `file` has to be absolute and
    // spelled as the kernel reports it.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry->path(), unreadable) == file) return true;
    }
    return false;
}

// Waits until process `pid` has ended (a zombie waiting for its reaper counts as ended).
bool wait_until_ended(pid_t pid) {
    // Needed after each kill whose effect is checked: the signal is only sent by then, and the
    // process may still be seen running for a moment.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (commands::game::process_start_time(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until no client started from the installation with its game lock in `folder` runs.
bool wait_until_no_game(const fs::path& folder) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (commands::game::game_is_running(folder)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Both fixtures that start the game in this process need the built-in configuration, and either
// may run first; the flag leaves the loading to whichever does.
void init_config_once() {
    static std::once_flag once;
    std::call_once(once, [] { commands::config::init_config(); });
}

// Its paths lead nowhere on purpose: the launch is refused because a record is present, not
// because of any file behind it.
downloader::StagedUpdate staged_record() {
    downloader::StagedUpdate update;
    update.archive_path = "/nowhere/temp/client.zip";
    update.temp_dir = "/nowhere/temp";
    update.manifest.archive.name = "client.zip";
    return update;
}

// Carries one answer from the router to the waiting test. A promise can be set once and hands out
// its future once, so each call needs a new responder, and a second answer would throw.
class RecordingResponder final : public launcher_lib::Responder {
  public:
    void resolve(const ordered_json& value) override { promise_.set_value({true, value}); }
    void reject(const ordered_json& error) override { promise_.set_value({false, error}); }
    std::future<std::pair<bool, ordered_json>> answer() { return promise_.get_future(); }

  private:
    std::promise<std::pair<bool, ordered_json>> promise_;
};

// A player's folders under a temporary HOME, the built-in configuration, and system programs replaced by
// stubs that log their arguments to "calls.log" ("open" also reports on the FIFO "opened").
class StartGame : public testing::Test {
  protected:
    static void SetUpTestSuite() { init_config_once(); }

    void SetUp() override {
        platform::select_platform(Platform::MacOS);
        fs::create_directories(bin_);
        // The FIFO is how a test waits for the detached "open" stub: the stub's write blocks until
        // read_fifo has the other end open, and read_fifo waits for the stub.
        ASSERT_EQ(mkfifo(opened_fifo_.c_str(), 0600), 0);
        write_stub("xattr", 0);
        write_stub("codesign", 0);
        // The log line is written before the FIFO. Once read_fifo has returned "opened", the call
        // is therefore already in the log and calls() can be compared without a further wait.
        write_program(bin_ / "open", "#!/bin/sh\necho \"open $*\" >> '" + log_.string() +
                                         "'\necho opened > '" + opened_fifo_.string() + "'\n");
    }

    // The selected platform is shared by the process, so macOS must not stay selected for the
    // tests that follow.
    void TearDown() override { platform::select_platform(Platform::Linux); }

    // The stub logs its name and its arguments joined by blanks, then ends with the given status.
    // Calling this again for the same name replaces the stub, which is how a test turns a success
    // into a failure.
    void write_stub(const std::string& name, int exit_status) {
        write_program(bin_ / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log_.string() + "'\nexit " +
                                       std::to_string(exit_status) + "\n");
    }

    // The macOS folder hangs from HOME and the Linux one from XDG_DATA_HOME; both variables are
    // pointed into `home_` below.
    fs::path mac_install() const { return home_ / "Library/Application Support/Quorvin/orvik"; }
    fs::path linux_install() const { return home_ / "data/Quorvin/orvik"; }
    // Empty folders are enough for the client lookup, since the "open" stub never looks inside.
    // Calling it again on an existing bundle changes nothing.
    fs::path install_bundle() const {
        fs::create_directories(mac_install() / "Orvik.app/Contents/MacOS");
        return mac_install() / "Orvik.app";
    }
    std::string calls() const { return test_support::read_file(log_); }

    // Blocks until the command has answered. The future is taken before the responder goes to the
    // router, which may answer from another thread.
    std::pair<bool, ordered_json> call(const char* command, ordered_json args) {
        auto responder = std::make_shared<RecordingResponder>();
        auto answer = responder->answer();
        EXPECT_TRUE(router_.handle(command, std::move(args), responder));
        return answer.get();
    }

    // Comes first, because the paths, the environment and the stubs below are all derived from it.
    test_support::TempDir home_;
    fs::path bin_ = home_ / "bin";
    fs::path log_ = home_ / "calls.log";
    fs::path opened_fifo_ = home_ / "opened";
    test_support::ScopedEnv home_env_{"HOME", home_.path().c_str()};
    test_support::ScopedEnv data_env_{"XDG_DATA_HOME", (home_ / "data").c_str()};
    // Only the stubs: the real system programs of this machine stay out of reach.
    test_support::ScopedEnv path_env_{"PATH", bin_.c_str()};
    // The router is built on this sink, so it has to be declared before it.
    runtime::NullEventSink events_;
    launcher_lib::CommandRouter router_{events_, 2};
};

TEST_F(StartGame, ArgumentErrorsComeBeforeTheStagedUpdateCheck) {
    // Bundle and staged record are both in place, so the launch would be refused for the update.
    // Getting the argument error instead proves that the arguments are checked first.
    install_bundle();
    *commands::download::staged_update_lock().lock() = staged_record();
    struct Case {
        const char* args;
        const char* error;
    };
    // Arguments of null are treated like an empty object: both report the missing key. A value of
    // the wrong type gets its own message, which quotes the value.
    const Case cases[] = {
        {"{}",
         "invalid args `clientName` for command `start_game`: command start_game missing required key "
         "clientName"},
        {"null",
         "invalid args `clientName` for command `start_game`: command start_game missing required key "
         "clientName"},
        {R"({"clientName":5})",
         "invalid args `clientName` for command `start_game`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& row : cases) {
        auto [ok, answer] = call("start_game", ordered_json::parse(row.args));
        EXPECT_FALSE(ok) << row.args;
        EXPECT_EQ(answer, ordered_json(row.error)) << row.args;
    }
    // The slot outlives the test, and a record left in it would refuse the launches of later
    // tests.
    commands::download::staged_update_lock().lock()->reset();
    EXPECT_EQ(calls(), "");
}

TEST_F(StartGame, StagedUpdateRefusesTheLaunch) {
    install_bundle();
    *commands::download::staged_update_lock().lock() = staged_record();
    auto [ok, answer] = call("start_game", {{"clientName", "OpenGL"}});
    // Emptied as soon as the answer is in, before anything is checked.
    commands::download::staged_update_lock().lock()->reset();
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer,
              ordered_json("PENDING_UPDATE:A new update has been downloaded. Please close any running game "
                           "sessions to finish the update before playing."));
    EXPECT_EQ(answer.get<std::string>().size(), 124u);
    EXPECT_EQ(calls(), "");
}

TEST_F(StartGame, BusyStagedSlotCountsAsEmpty) {
    fs::path bundle = install_bundle();
    {
        // Another command holds the slot (with an update in it) for the whole launch.
        auto held = commands::download::staged_update_lock().lock();
        *held = staged_record();
        // This thread keeps the lock until the answer is here, so a command that waited for the
        // slot would never finish. That it answers shows that it only tries the lock, and goes on
        // when it fails.
        auto [ok, answer] = call("start_game", {{"clientName", "OpenGL"}});
        held->reset();
        EXPECT_TRUE(ok) << answer;
        EXPECT_EQ(answer, ordered_json(nullptr));
    }
    // Has to come before the log is compared: the start is detached, so "open" may not have run
    // yet when the command answers.
    EXPECT_EQ(read_fifo(opened_fifo_), "opened\n");
    EXPECT_EQ(calls(), "xattr -dr com.apple.quarantine " + bundle.string() +
                           "\ncodesign --force --deep --sign - " + bundle.string() + "\nopen -W " +
                           bundle.string() + "\n");
}

TEST_F(StartGame, UnknownOrMissingClientStartsNothing) {
    struct Case {
        const char* client_name;
        bool bundle_installed;
        std::string error;
    };
    // In the first three rows the bundle is installed, so the name alone is at fault. Names are
    // matched exactly: "opengl" is not "OpenGL". The last row has a known name and no bundle, and
    // the error gives the path that was tried.
    const Case cases[] = {
        {"64-bit DirectX", true, "Client '64-bit DirectX' not found in config"},
        {"opengl", true, "Client 'opengl' not found in config"},
        {"", true, "Client '' not found in config"},
        {"OpenGL", false, "Client executable not found: " + (mac_install() / "Orvik.app").string()},
    };
    for (const auto& row : cases) {
        if (row.bundle_installed)
            install_bundle();
        else
            fs::remove_all(mac_install());
        auto [ok, answer] = call("start_game", {{"clientName", row.client_name}});
        EXPECT_FALSE(ok) << row.client_name;
        EXPECT_EQ(answer, ordered_json(row.error)) << row.client_name;
    }
    // Both kinds of failure come before the bundle is prepared, so neither "xattr" nor "codesign"
    // has run.
    EXPECT_EQ(calls(), "");
}

TEST_F(StartGame, BundlePreparationFailuresAreWarningsOnly) {
    fs::path bundle = install_bundle();
    const std::string b = bundle.string();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string warnings;
        std::string calls;
    };
    // The rows build on each other: once "codesign" is removed it stays missing in the later rows,
    // and "xattr" first fails and then disappears too. Problems with "xattr" add no warning, those
    // with "codesign" add one, and "open" is called in all rows. A replaced or removed program
    // leaves no line in the log.
    const Case cases[] = {
        {"all succeed", [] {}, "",
         "xattr -dr com.apple.quarantine " + b + "\ncodesign --force --deep --sign - " + b + "\nopen -W " +
             b + "\n"},
        {"codesign fails", [&] { write_stub("codesign", 3); },
         "warning: ad-hoc codesign exited with exit status: 3 for " + b + "\n",
         "xattr -dr com.apple.quarantine " + b + "\ncodesign --force --deep --sign - " + b + "\nopen -W " +
             b + "\n"},
        {"codesign killed", [&] { write_program(bin_ / "codesign", "#!/bin/sh\nkill -9 $$\n"); },
         "warning: ad-hoc codesign exited with signal: 9 (SIGKILL) for " + b + "\n",
         "xattr -dr com.apple.quarantine " + b + "\nopen -W " + b + "\n"},
        {"codesign missing", [&] { fs::remove(bin_ / "codesign"); },
         "warning: failed to run codesign for " + b + ": No such file or directory\n",
         "xattr -dr com.apple.quarantine " + b + "\nopen -W " + b + "\n"},
        {"xattr fails, codesign missing", [&] { write_stub("xattr", 1); },
         "warning: failed to run codesign for " + b + ": No such file or directory\n",
         "xattr -dr com.apple.quarantine " + b + "\nopen -W " + b + "\n"},
        {"xattr missing too", [&] { fs::remove(bin_ / "xattr"); },
         "warning: failed to run codesign for " + b + ": No such file or directory\n", "open -W " + b + "\n"},
    };
    for (const auto& row : cases) {
        row.arrange();
        // Cleared after the arrangement and before the start, so the log holds the calls of this
        // row alone.
        fs::remove(log_);
        std::ostringstream warnings;
        auto started = commands::game::start_game("OpenGL", warnings);
        ASSERT_TRUE(started) << row.what << ": " << started.error();
        EXPECT_EQ(read_fifo(opened_fifo_), "opened\n") << row.what;
        EXPECT_EQ(warnings.str(), row.warnings) << row.what;
        EXPECT_EQ(calls(), row.calls) << row.what;
        // "xattr" and "codesign" have been waited for, and the detached "open" is no child of this
        // process, so no zombie collects in a launcher that stays up for long.
        EXPECT_TRUE(has_no_children()) << row.what;
        // The "open" stub may still be ending, and while it counts as a running game the start of
        // the next row would be refused.
        ASSERT_TRUE(wait_until_no_game()) << row.what;
    }
}

// "open -W" waits until the game has quit, holding the game lock meanwhile: a second start is refused until
// then, and allowed again afterwards.
TEST_F(StartGame, ABundleHoldsTheGameLockUntilItQuits) {
    fs::path bundle = install_bundle();
    // Stands in for the player quitting: the stub blocks on reading this FIFO until the test
    // writes a line to it.
    const fs::path quit = home_ / "quit";
    ASSERT_EQ(mkfifo(quit.c_str(), 0600), 0);
    write_program(bin_ / "open", "#!/bin/sh\necho opened > '" + opened_fifo_.string() + "'\nread line < '" +
                                     quit.string() + "'\n");
    std::ostringstream warnings;
    ASSERT_TRUE(commands::game::start_game("OpenGL", warnings));
    // From here on the stub is known to be running, so the refusal below does not depend on
    // timing.
    ASSERT_EQ(read_fifo(opened_fifo_), "opened\n");

    EXPECT_TRUE(commands::game::is_game_running());
    // Goes through the router, while the first start called the function directly: both must reach
    // the same lock and give the same error.
    auto [ok, answer] = call("start_game", {{"clientName", "OpenGL"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, ordered_json(commands::game::kGameRunningError));

    // Lets the stub's read finish, so the script ends and the lock goes with it. That takes a
    // moment, hence the wait before the next start.
    test_support::write_file(quit, "quit\n");
    ASSERT_TRUE(wait_until_no_game());
    // This version does not wait for a quit, so the last start ends by itself.
    write_program(bin_ / "open", "#!/bin/sh\necho opened > '" + opened_fifo_.string() + "'\n");
    ASSERT_TRUE(commands::game::start_game("OpenGL", warnings));
    EXPECT_EQ(read_fifo(opened_fifo_), "opened\n");
    EXPECT_TRUE(wait_until_no_game());
}

TEST_F(StartGame, OpenThatCannotStartFailsTheLaunch) {
    install_bundle();
    // Only "open" is missing. The preparation before it succeeds, which is why no warning is
    // expected and the failure comes back as the error of the start.
    fs::remove(bin_ / "open");
    std::ostringstream warnings;
    auto started = commands::game::start_game("OpenGL", warnings);
    ASSERT_FALSE(started);
    // The reason is the system's own text for the failed program start, so it reaches the caller
    // although the client runs detached.
    EXPECT_EQ(started.error(), "Failed to launch game: No such file or directory");
    EXPECT_EQ(warnings.str(), "");
}

TEST_F(StartGame, LinuxClientRunsInItsInstallFolderWithExecuteBits) {
    platform::select_platform(Platform::Linux);
    const fs::path client = linux_install() / "orvik";
    const fs::path started_fifo = home_ / "started";
    ASSERT_EQ(mkfifo(started_fifo.c_str(), 0600), 0);
    // A file without any execute bit is set to 0755 as a whole and does not merely gain the bits:
    // 0444 would otherwise become 0555, and 0600 would become 0711. In 0654 the group may execute,
    // which is enough to leave the mode as it is.
    struct Case {
        unsigned mode;
        unsigned mode_after;
    };
    // Execute bits are added only when none is set; any one of them leaves the permissions alone.
    const Case cases[] = {{0644, 0755}, {0444, 0755}, {0600, 0755}, {0700, 0700}, {0654, 0654}};
    for (const auto& row : cases) {
        // The script reports its working folder, its number of arguments and its own path, so one
        // line shows that the client starts in the install folder, without arguments and by its
        // full path.
        write_program(client, "#!/bin/sh\necho \"$(pwd) $# $0\" > '" + started_fifo.string() + "'\n",
                      static_cast<fs::perms>(row.mode));
        auto started = commands::game::start_game("OpenGL");
        ASSERT_TRUE(started) << std::oct << row.mode << ": " << started.error();
        EXPECT_EQ(read_fifo(started_fifo), linux_install().string() + " 0 " + client.string() + "\n");
        // One game at a time: the next row starts once this client has ended.
        EXPECT_TRUE(wait_until_no_game(linux_install().parent_path()));
        // Read after the client has reported, when the start must have dealt with the mode
        // already.
        EXPECT_EQ(static_cast<unsigned>(fs::status(client).permissions()), row.mode_after)
            << std::oct << row.mode;
        EXPECT_TRUE(has_no_children());
    }
}

TEST_F(StartGame, LinuxClientThatCannotStartFailsTheLaunch) {
    platform::select_platform(Platform::Linux);
    fs::create_directories(linux_install() / "orvik");  // a folder where the program should be
    auto started = commands::game::start_game("OpenGL");
    ASSERT_FALSE(started);
    // Executing a folder fails with "permission denied", not with "not found". The path exists, so
    // this error comes from the attempt to run it and not from the client lookup.
    EXPECT_EQ(started.error(), "Failed to launch game: Permission denied");
    // The failed attempt must not leave an uncollected child behind either.
    EXPECT_TRUE(has_no_children());
}

// launcherctl as a process: the client it starts keeps running after the launcher has ended.
class StartGameDriver : public testing::Test {
  protected:
    // Sets the two variables for this one command only, so the environment of the test process
    // does not change. `arguments` goes to the shell as it is, and callers have to quote their
    // JSON. Error output is dropped; what comes back is the exit status and the standard output.
    std::pair<int, std::string> launcherctl(const std::string& arguments) {
        using test_support::shell_quote;
        auto run = test_support::run_shell_command(
            "HOME=" + shell_quote(home_.path()) + " XDG_DATA_HOME=" + shell_quote(home_ / "data") + " " +
            shell_quote(LAUNCHERCTL_PATH) + " " + arguments + " 2>/dev/null");
        return {run.status, run.out};
    }

    test_support::TempDir home_;
};

TEST_F(StartGameDriver, LaunchedClientOutlivesTheLauncher) {
    const fs::path install = home_ / "data/Quorvin/orvik";
    const fs::path ready = home_ / "ready";
    ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
    // Written without execute bits, so this start has to add them as well. exec keeps the process
    // id, which means that the number reported by `$$` is also that of the sleeping program.
    write_program(install / "orvik", "#!/bin/sh\necho $$ > '" + ready.string() + "'\nexec /bin/sleep 600\n",
                  static_cast<fs::perms>(0644));

    auto [status, out] = launcherctl("--platform linux start_game '{\"clientName\":\"OpenGL\"}'");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "{\"command\":\"start_game\",\"ok\":null}\n");

    // launcherctl has ended; the client has not.
    auto pid_text = read_fifo(ready);
    ASSERT_TRUE(pid_text.has_value());
    pid_t client = static_cast<pid_t>(std::stol(*pid_text));
    // Signal 0 only asks whether the process exists. It also succeeds for a zombie, so the state
    // is read from "stat" next.
    EXPECT_EQ(kill(client, 0), 0);
    std::string stat = test_support::read_file("/proc/" + std::to_string(client) + "/stat");
    // The state letter follows the bracket that closes the program name, and "Z" marks a zombie.
    EXPECT_EQ(stat.find(") Z"), std::string::npos) << stat;
    // In a session of its own, the client is not hung up together with the launcher's terminal.
    EXPECT_NE(getsid(client), getsid(0)) << "the client runs in a session of its own";
    // It would otherwise go on sleeping for ten minutes after the test.
    kill(client, SIGKILL);
}

TEST_F(StartGameDriver, ClientTableErrors) {
    struct Case {
        const char* config;
        const char* error;
    };
    // A table without an entry for this platform reads the same as no table at all. "Not an
    // object" covers a wrong type at either level, the whole table or the platform's part. A
    // client whose value is not a string counts as not found.
    const Case cases[] = {
        {R"({"CLIENTS":{"macos":{"OpenGL":"Orvik.app"}}})", "CLIENTS not configured for this platform"},
        {R"({})", "CLIENTS not configured for this platform"},
        {R"({"CLIENTS":{"linux":["orvik"]}})", "CLIENTS config is not an object"},
        {R"({"CLIENTS":"orvik"})", "CLIENTS config is not an object"},
        {R"({"CLIENTS":{"linux":{"OpenGL":5}}})", "Client 'OpenGL' not found in config"},
    };
    for (const auto& row : cases) {
        test_support::write_file(home_ / "config.json", row.config);
        auto [status, out] = launcherctl("--config '" + (home_ / "config.json").string() +
                                         "' --platform linux start_game '{\"clientName\":\"OpenGL\"}'");
        // A failed command shows in the exit status and also as a JSON line on standard output,
        // where a caller can read the reason.
        EXPECT_EQ(status, 1) << row.config;
        EXPECT_EQ(out, "{\"command\":\"start_game\",\"error\":\"" + std::string(row.error) + "\"}\n")
            << row.config;
    }
}

// One game at a time: the client started by one launcher process holds the game lock it inherited, so this
// process and a second launcher process (the driver) are refused while it runs, and both may start it again
// once it has ended, whatever its record still says.
TEST_F(StartGameDriver, SecondStartIsRefusedInEveryLauncherWhileTheClientRuns) {
    init_config_once();
    platform::select_platform(Platform::Linux);
    // These variables are for the starts made in this process; launcherctl() sets the same values
    // for its own. Both launchers have to resolve to the same folder, or they would not meet at
    // one lock.
    test_support::ScopedEnv home_env{"HOME", home_.path().c_str()};
    test_support::ScopedEnv data_env{"XDG_DATA_HOME", (home_ / "data").c_str()};
    const fs::path install = home_ / "data/Quorvin/orvik";
    // The lock lies beside the install folder and not in it.
    const fs::path lock_folder = install.parent_path();
    const fs::path ready = home_ / "ready";
    ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
    const std::string report = "echo $$ > '" + ready.string() + "'\n";
    struct Case {
        const char* what;
        std::string script;
        bool keeps_lock;
    };
    // The second script turns each entry of its descriptor folder into a number, so
    // "/proc/77/fd/3" gives 3, and closes those above 2. It names bash because a plain sh need not
    // accept numbers of two digits in such a redirection. The report follows the loop, so whoever
    // reads it knows that the descriptors are closed.
    const Case cases[] = {
        {"keeps what it inherited", "#!/bin/sh\n" + report + "exec /bin/sleep 600\n", true},
        // The record alone tells that this client still runs.
        {"closes what it inherited",
         "#!/bin/bash\nfor fd in /proc/$$/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; "
         "done\n" +
             report + "exec /bin/sleep 600\n",
         false},
    };
    const std::string start = "--platform linux start_game '{\"clientName\":\"OpenGL\"}'";
    const std::string refused =
        "{\"command\":\"start_game\",\"error\":\"" + std::string(commands::game::kGameRunningError) + "\"}\n";
    for (const auto& row : cases) {
        write_program(install / "orvik", row.script);
        auto first = commands::game::start_game("OpenGL");
        ASSERT_TRUE(first) << row.what << ": " << first.error();
        auto pid_text = read_fifo(ready);
        ASSERT_TRUE(pid_text.has_value()) << row.what;
        const pid_t client = static_cast<pid_t>(std::stol(*pid_text));
        // Confirms that the row really sets up its situation; otherwise the refusals below could
        // come from the lock where the record was meant to be tested.
        EXPECT_EQ(holds_file(client, lock_folder / "game.lock"), row.keeps_lock) << row.what;

        // The refusal has to hold within the launcher that started the client and in a separate
        // one, so both are asked, and "is_game_running" must agree.
        auto again = commands::game::start_game("OpenGL");
        ASSERT_FALSE(again) << row.what;
        EXPECT_EQ(again.error(), commands::game::kGameRunningError) << row.what;
        EXPECT_EQ(launcherctl(start), std::make_pair(1, refused)) << row.what;
        EXPECT_EQ(launcherctl("--platform linux is_game_running"),
                  std::make_pair(0, std::string("{\"command\":\"is_game_running\",\"ok\":true}\n")))
            << row.what;
        EXPECT_TRUE(commands::game::is_client_running()) << row.what;

        // The client ends (as by a crash): its record stays behind and is ignored.
        kill(client, SIGKILL);
        // For the first row, the end of the process is also what frees the lock, as the kernel
        // closes its descriptors.
        ASSERT_TRUE(wait_until_ended(client)) << row.what;
        // The old record is still in the file, so the answers below show that it is compared with
        // living processes and not just checked for presence.
        EXPECT_NE(test_support::read_file(lock_folder / "game.lock"), "") << row.what;
        EXPECT_FALSE(commands::game::game_is_running(lock_folder)) << row.what;
        EXPECT_EQ(launcherctl("--platform linux is_game_running"),
                  std::make_pair(0, std::string("{\"command\":\"is_game_running\",\"ok\":false}\n")))
            << row.what;

        // The second launcher may start it now, and this one is refused while that one runs.
        EXPECT_EQ(launcherctl(start),
                  std::make_pair(0, std::string("{\"command\":\"start_game\",\"ok\":null}\n")))
            << row.what;
        // The FIFO is used again: this is the report of the client that the other launcher
        // started.
        pid_text = read_fifo(ready);
        ASSERT_TRUE(pid_text.has_value()) << row.what;
        const pid_t second = static_cast<pid_t>(std::stol(*pid_text));
        // The reverse of the earlier check: now this process is refused because of a client it did
        // not start.
        auto third = commands::game::start_game("OpenGL");
        EXPECT_FALSE(third) << row.what;
        kill(second, SIGKILL);
        ASSERT_TRUE(wait_until_ended(second)) << row.what;
        // The next row starts from a free lock, so a failure here belongs to this row and not to
        // that one.
        EXPECT_TRUE(wait_until_no_game(lock_folder)) << row.what;
    }
}

// Two claims at once, as two launchers would: only one gets to start a client.
TEST(GameGuard, OneClaimAtATimeUntilReleased) {
    test_support::TempDir folder;
    auto first = commands::game::claim_game_start(folder.path());
    // The result has two levels: the outer one fails on an error, and the inner one is empty when
    // somebody else holds the claim. Both have to be filled for the caller to own the start.
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(commands::game::game_is_running(folder.path()));
    // A child process asks, as another launcher would.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto second = commands::game::claim_game_start(folder.path());
        // Status 0 means that the claim was refused without an error; an error gives 1 like a
        // success would. _exit skips the destructors, so the child cannot delete the temporary
        // folder that the parent still uses.
        _exit(second && !*second ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second claim must be refused";
    // Destroying the claim is what releases it, and the same folder can be claimed again right
    // away.
    first->reset();
    EXPECT_FALSE(commands::game::game_is_running(folder.path()));
    auto after = commands::game::claim_game_start(folder.path());
    EXPECT_TRUE(after && *after);
}

// What a record proves: only the recorded process with its recorded start time still running.
TEST(GameGuard, RecordCountsOnlyForTheSameLivingProcess) {
    // Takes the place of "/proc": one folder for each process id with a "stat" file in it, so ids
    // and start times can be chosen freely.
    test_support::TempDir proc;
    auto write_stat = [&](pid_t pid, const std::string& line) {
        fs::create_directories(proc / std::to_string(pid));
        test_support::write_file(proc / std::to_string(pid) / "stat", line);
    };
    // The 18 fields between the state and the start time. The number after them is field 22 of the
    // line, where Linux keeps the start time, so 5000 is the start time of process 100.
    const std::string tail = " 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 ";
    write_stat(100, "100 (orvik) S" + tail + "5000 1000 200\n");
    // The name has to be taken up to the last closing bracket. Stopping at the first one would
    // shift the fields and read the wrong number as the start time.
    write_stat(101, "101 (a (b) c) S" + tail + "6000 1000 200\n");  // blanks and ")" in the name
    write_stat(102, "102 (orvik) Z" + tail + "7000 0 0\n");         // ended, not yet collected
    write_stat(103, "103 (orvik) S 1 1\n");                         // cut short
    struct Case {
        std::string record;
        bool runs;
    };
    // The row for 103 asks for start time 0, so a reader that took a missing field as zero would
    // wrongly match. The texts at the end are not well-formed records: a number too few or too
    // many, a sign, trailing letters and hexadecimal are all refused instead of being read in
    // part.
    const Case cases[] = {
        {commands::game::game_record(100, 5000), true},
        {commands::game::game_record(101, 6000), true},
        {commands::game::game_record(100, 5001), false},  // the id now belongs to another process
        {commands::game::game_record(102, 7000), false},
        {commands::game::game_record(103, 0), false},
        {commands::game::game_record(104, 5000), false},  // no such process
        {"", false},
        {"100", false},
        {"100 5000 1", false},
        {"-100 5000", false},
        {"100 5000x", false},
        {"0x64 5000", false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(commands::game::recorded_process_runs(row.record, proc.path()), row.runs) << row.record;
    }
    // The real process table: this process, and one that has ended.
    auto own = commands::game::process_start_time(getpid());
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(commands::game::recorded_process_runs(commands::game::game_record(getpid(), *own)));
    // The same living process with a start time one higher must not count, or a reused id would
    // pass for the old client.
    EXPECT_FALSE(commands::game::recorded_process_runs(commands::game::game_record(getpid(), *own + 1)));
    pid_t ended = fork();
    ASSERT_GE(ended, 0);
    // Leaves at once, without running the test framework's own exit steps in the child.
    if (ended == 0) _exit(0);
    ASSERT_TRUE(wait_until_ended(ended));  // a zombie until collected
    EXPECT_FALSE(commands::game::process_start_time(ended).has_value());
    // Collected only now: as a zombie, the process kept its id, so no new process could take it
    // during the checks above.
    waitpid(ended, nullptr, 0);
}

// The lock file is reached beneath its folder only and is a regular file: a link in its place is neither
// followed nor trusted, and a FIFO or a folder planted at its name is refused at once.
TEST(GameGuard, AnythingButARegularLockFileIsRefused) {
    // `plant` puts the wrong kind of file at the lock's path. `outside` is the target that the
    // link leads to, and the other rows ignore it.
    struct Row {
        const char* what;
        std::function<void(const fs::path& lock, const fs::path& outside)> plant;
    };
    const Row rows[] = {
        {"a link leading out",
         [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); }},
        {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_support::TempDir folder;
        const fs::path outside = folder / "outside";
        // Empty at the start, so anything written through the link would show at the end.
        test_support::write_file(outside, "");
        row.plant(folder / "game.lock", outside);
        auto claim = commands::game::claim_game_start(folder.path());
        // This is an error of the outer result, unlike a claim held by somebody else, which
        // succeeds with an empty inner one. A lock that cannot be used must not be taken for a
        // running game.
        ASSERT_FALSE(claim);
        EXPECT_TRUE(claim.error().starts_with(commands::game::kGameLockError)) << claim.error();
        // The question has no way to report an error, so an unusable lock file reads as no game
        // running.
        EXPECT_FALSE(commands::game::game_is_running(folder.path()));
        // Checked in all rows, though it matters for the link: no record may have been written to
        // its target.
        EXPECT_EQ(test_support::read_file(outside), "");
    }
}

}  // namespace
