// The headless driver for a person at a terminal: progress, result and event lines, the help and the nearest
// command, and the same driver run through a pseudo-terminal, where it speaks plainly unless --json is given,
// never glues another line onto its progress line, and says so when Ctrl-C stops it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../downloader/published_client.h"
#include "command_help.h"
#include "http_test_server.h"
#include "lib/command_router.h"
#include "limit_rate.h"
#include "runtime/event_sink.h"
#include "temp_dir.h"
#include "terminal_view.h"
#include "zip_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

// Sizes use powers of 1000, so 536870912 bytes read as 536.9 MB, and the time left is the missing
// bytes divided by the speed, rounded up. In the first row 536870912 / 12897485 is about 41.6 and
// becomes 0:42; in the second, 4 missing bytes still count as 0:01.
TEST(TerminalView, ProgressLines) {
    struct Case {
        const char* payload;
        const char* line;  // nullptr: not a progress record
    };
    // The rows also fix when the time is left out: at speed 0, where the division has no answer,
    // and when more was received than the total. A payload without a phase is shown as "client",
    // and a total of 0 reads as up to date.
    const Case cases[] = {
        {R"({"received":536870912,"total":1073741824,"speed":12897485,"phase":"client"})",
         "client  536.9 MB of 1.1 GB  12.9 MB/s  0:42 left"},
        {R"({"received":9996,"total":10000,"speed":839987.2,"phase":"hdmap"})",
         "hdmap  10.0 KB of 10.0 KB  840.0 KB/s  0:01 left"},
        {R"({"received":0,"total":4294967296,"speed":0,"phase":"client"})", "client  0 B of 4.3 GB  0 B/s"},
        {R"({"received":10,"total":1099511627776000,"speed":1})",
         "client  10 B of 1099.5 TB  1 B/s  305419896604:26:30 left"},
        {R"({"received":0,"total":0,"speed":0,"phase":"hdmap"})", "hdmap  up to date"},
        // Unit edges: 999 bytes stay bytes, 999,960 bytes are no "1000.0 KB".
        {R"({"received":999,"total":999960,"speed":1000})", "client  999 B of 1.0 MB  1.0 KB/s  16:39 left"},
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
            // The fallback text turns an absent line into an ordinary mismatch that prints the
            // payload, where reading an empty optional would end the test with an exception.
            EXPECT_EQ(line.value_or("<none>"), row.line) << row.payload;
        }
    }
}

// A total of 0 still gives a count here, unlike a progress line, which turns it into "up to date".
// A negative, missing or non-numeric count, or a payload that is no object, gives no line at all.
TEST(TerminalView, VerifyLines) {
    EXPECT_EQ(launcherctl::verify_line(Json::parse(R"({"checked":120,"total":4000})")),
              "verifying  120 of 4000 files");
    EXPECT_EQ(launcherctl::verify_line(Json::parse(R"({"checked":0,"total":0})")), "verifying  0 of 0 files");
    for (const char* payload :
         {R"({"checked":-1,"total":3})", R"({"total":3})", R"({"checked":"1","total":3})", "null", "[1,2]"}) {
        EXPECT_FALSE(launcherctl::verify_line(Json::parse(payload)).has_value()) << payload;
    }
}

TEST(TerminalView, ResultAndEventLines) {
    // The shape of the answer picks the wording: null becomes "done", a string is printed bare
    // without its JSON quotes, and anything else, such as an object or false, is printed as JSON.
    EXPECT_EQ(launcherctl::result_line("start_download", true, nullptr), "start_download: done");
    EXPECT_EQ(launcherctl::result_line("get_config", true, "http://127.0.0.1:9/x"),
              "get_config: http://127.0.0.1:9/x");
    EXPECT_EQ(launcherctl::result_line("get_config", true, Json::parse(R"({"OpenGL":"orvik"})")),
              R"(get_config: {"OpenGL":"orvik"})");
    EXPECT_EQ(launcherctl::result_line("has_staged_update", true, false), "has_staged_update: false");
    EXPECT_EQ(launcherctl::result_line("start_download", false, "Failed to fetch manifest: timed out"),
              "start_download failed: Failed to fetch manifest: timed out");
}

TEST(TerminalView, EventsReadAsSentences) {
    struct Case {
        const char* name;
        const char* payload;
        const char* line;
    };
    // For a successful download the file count picks the sentence: 12 takes the plural, 1 the
    // singular and 0 says that all is up to date. A failed one joins its errors with "; ", so "a"
    // and "b" become "a; b".
    const Case cases[] = {
        {"download-step", R"({"step":"unpacking"})", "Unpacking…"},
        {"download-step", R"({"step":"verifying"})", "Checking the installed files…"},
        {"download-complete", R"({"success":true,"errors":[],"files_downloaded":12})",
         "Download finished: 12 files downloaded."},
        {"download-complete", R"({"success":true,"errors":[],"files_downloaded":1})",
         "Download finished: 1 file downloaded."},
        {"download-complete", R"({"success":true,"errors":[],"files_downloaded":0})",
         "Everything is up to date."},
        {"download-complete", R"({"success":false,"errors":["Download paused"],"files_downloaded":0})",
         "Download failed: Download paused"},
        {"download-complete", R"({"success":false,"errors":["a","b"],"files_downloaded":0})",
         "Download failed: a; b"},
        {"update-staged", "null",
         "An update was downloaded; it is installed once the game has closed (apply_update)."},
        {"install-verified", R"({"files":12})",
         "The installed client is the verified one: it can be played while the update check goes on."},
        // What the driver does not know stays as it came.
        {"download-step", R"({"step":"stretching"})", R"(download-step: {"step":"stretching"})"},
        {"download-complete", R"({"success":"yes"})", R"(download-complete: {"success":"yes"})"},
        {"something-new", R"({"a":1})", R"(something-new: {"a":1})"},
        {"something-new", "null", "something-new"},
    };
    // The fallback rows matter as much as the sentences: a known event with an unexpected payload
    // must come out as name and JSON and not be dropped. With a null payload only the name is
    // left.
    for (const auto& row : cases) {
        EXPECT_EQ(launcherctl::event_line(row.name, Json::parse(row.payload)), row.line)
            << row.name << row.payload;
    }
}

TEST(TerminalView, UnknownClientNamesTheConfiguredOnes) {
    // "Broken" holds a number where the other entries hold a program name, so it must be missing
    // from the listed names.
    const Json clients = Json::parse(R"({"DirectX":"orvik_dx","OpenGL":"orvik","Broken":5})");
    struct Case {
        std::string error;
        Json clients;
        std::string line;
    };
    // Names are added only when the error is about a client that was not found and there are names
    // to add. An empty object, a value that is no object, or a different error leaves the text as
    // it was.
    const Case cases[] = {
        {"Client 'Vulkan' not found in config", clients,
         "Client 'Vulkan' not found in config (configured: DirectX, OpenGL)"},
        {"Client 'Vulkan' not found in config", Json::object(), "Client 'Vulkan' not found in config"},
        {"Client 'Vulkan' not found in config", Json("orvik"), "Client 'Vulkan' not found in config"},
        {"CLIENTS config is not an object", clients, "CLIENTS config is not an object"},
    };
    for (const auto& row : cases) EXPECT_EQ(launcherctl::with_client_names(row.error, row.clients), row.line);
}

TEST(CommandHelp, NearestCommand) {
    runtime::NullEventSink events;
    launcher_lib::CommandRouter router(events, 1);
    // The candidates come from the router itself, so the suggestions are tested against the
    // commands it really answers.
    const auto names = router.command_names();
    struct Case {
        const char* typed;
        const char* nearest;  // nullptr: nothing close enough
    };
    // The accepted typos stay close to a real name: other capitals, two swapped letters, a dash
    // for an underscore, or missing underscores. Very short or unrelated input must give nothing,
    // since a far-fetched suggestion would mislead more than none.
    const Case cases[] = {
        {"Start_Game", "start_game"},
        {"statr_download", "start_download"},
        {"start-download", "start_download"},
        {"get_config", "get_config"},
        {"isgamerunning", "is_game_running"},
        {"frobnicate", nullptr},
        {"x", nullptr},
        {"", nullptr},
    };
    for (const auto& row : cases) {
        auto nearest = launcherctl::nearest_command(row.typed, names);
        if (row.nearest == nullptr) {
            EXPECT_FALSE(nearest.has_value()) << row.typed << " -> " << nearest.value_or("");
        } else {
            EXPECT_EQ(nearest.value_or("<none>"), row.nearest) << row.typed;
        }
    }
}

// Every command the launcher answers is in the help, once, and every description starts in one column.
TEST(CommandHelp, ListsEveryCommandInAlignedColumns) {
    runtime::NullEventSink events;
    launcher_lib::CommandRouter router(events, 1);
    std::set<std::string> answered;
    for (auto name : router.command_names()) answered.insert(std::string(name));
    std::set<std::string> listed;
    for (const auto& command : launcherctl::command_help()) listed.insert(std::string(command.name));
    EXPECT_EQ(listed, answered);
    // Comparing the sets finds missing and surplus names, but a set swallows repeats. The plain
    // row count is what catches a command listed twice.
    EXPECT_EQ(launcherctl::command_help().size(), answered.size());

    std::istringstream text(launcherctl::help_text());
    std::set<std::size_t> columns;
    std::size_t rows = 0;
    for (std::string line; std::getline(text, line);) {
        // Only rows indented by two blanks describe a command or an option; other lines of the
        // help, such as headings, have no description column to measure.
        if (!line.starts_with("  ")) continue;
        ++rows;
        // The description starts after the first run of two or more blanks past the name.
        auto gap = line.find("  ", 2);
        // The search starts at 2 to pass over the indentation. A single blank between a name and
        // its arguments does not count as the gap, and a row with no gap has no description to
        // align.
        ASSERT_NE(gap, std::string::npos) << line;
        // For a row such as "  get_config  Text" the gap is found at 12 and the description starts
        // at 14, so 14 goes into the set. Rows that line up all add the same number.
        columns.insert(line.find_first_not_of(' ', gap));
    }
    // The 7 stands for the indented rows that are not commands. Adding or removing an option row
    // in the help means changing it here too.
    EXPECT_EQ(rows, answered.size() + 7) << "every command and option has its row";
    EXPECT_EQ(columns.size(), 1u) << launcherctl::help_text();
}

TEST(LimitRate, ReadsMegabytesASecond) {
    // A megabyte is 1,000,000 bytes, so "2.5" gives 2,500,000. Zero and nullopt differ: "0" and
    // "off" are valid and give 0, while nullopt marks text that is refused. The limits are tested
    // from both sides: "0.000001" is one byte, and "0.0000001" is refused rather than turned into
    // 0; "1000000" passes and "1000001" does not.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"5", 5'000'000},
        {"2.5", 2'500'000},
        {"0.25", 250'000},
        {"0.000001", 1},
        {"1000000", 1'000'000'000'000},
        {"0", 0},
        {"off", 0},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"5MB", std::nullopt},
        {"2,5", std::nullopt},
        {"1e3", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0.0000001", std::nullopt},
        {"1000001", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(launcherctl::parse_limit_rate(text), bytes) << text;
}

TEST(TerminalView, RetryLines) {
    // The wait is rounded up to whole seconds, so 1.2 is announced as 2 while 8.0 stays 8. An
    // empty reason also drops the colon that would introduce it.
    EXPECT_EQ(launcherctl::retry_line(Json::parse(
                  R"({"attempt":2,"attempts":4,"seconds":1.2,"reason":"Attempt 1: Stream error: reset"})")),
              "Reconnecting in 2 s (attempt 2 of 4): Attempt 1: Stream error: reset");
    EXPECT_EQ(launcherctl::retry_line(Json::parse(R"({"attempt":4,"attempts":4,"seconds":8.0,"reason":""})")),
              "Reconnecting in 8 s (attempt 4 of 4)");
    // Each payload breaks one requirement: the seconds are missing, the seconds are negative, the
    // attempt is a string, or the payload is no object.
    for (const char* odd : {R"({"attempt":2,"attempts":4})", R"({"attempt":2,"attempts":4,"seconds":-1})",
                            R"({"attempt":"2","attempts":4,"seconds":1})", "null", "[1]"}) {
        EXPECT_FALSE(launcherctl::retry_line(Json::parse(odd)).has_value()) << odd;
    }
}

TEST(TerminalView, Durations) {
    // Minutes are padded to two digits only once there are hours in front of them: 60 gives "1:00"
    // but 3600 gives "1:00:00". 36309 is 10 * 3600 + 5 * 60 + 9, hence "10:05:09".
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0:00"},     {42, "0:42"},      {59, "0:59"},       {60, "1:00"},
        {3599, "59:59"}, {3600, "1:00:00"}, {36309, "10:05:09"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(launcherctl::human_duration(seconds), text) << seconds;
}

// Runs launcherctl on a pseudo-terminal (standard output and error both on it); answers everything it wrote.
// `watch` sees the output so far after each read, with the process id, and may act on it (send a signal).
struct PtyRun {
    bool started = false;  // false when this machine offers no pseudo-terminal
    int status = -1;       // -1 when a signal ended it
    // Stays 0 when the process exited by itself, so a test can tell an exit from an end by signal.
    int signal = 0;
    // Both streams in the order they reached the terminal, including its "\r\n" line ends and the
    // escape sequences that redraw the progress line.
    std::string out;
};

using PtyWatch = std::function<void(const std::string& out, pid_t pid)>;

// Forks a child onto a new pseudo-terminal, collects its output until the child's side closes,
// then reaps it. Runs given the same `home` share the data folder, which is how one run can go on
// from what an earlier one left.
PtyRun run_on_pty(const std::vector<std::string>& arguments, const test_support::TempDir& home,
                  const PtyWatch& watch = {}) {
    // These three entries are the whole environment of the child; nothing is inherited. The data
    // folder therefore lies inside the test's own directory whatever the machine running the tests
    // has set.
    std::vector<std::string> env_text = {"HOME=" + home.path().string(),
                                         "XDG_DATA_HOME=" + (home / "data").string(), "TERM=xterm"};
    std::vector<char*> argv;
    std::string program = LAUNCHERCTL_PATH;
    argv.push_back(program.data());
    // execve takes pointers to writable characters, so the const arguments are copied first. The
    // copies must stay alive and unchanged until the call, because argv holds only pointers into
    // them.
    std::vector<std::string> args = arguments;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int master = -1;
    // The argument and environment arrays are complete before the fork, so the child has nothing
    // left to do but execve. It gets 0 here, the parent gets the child's id, and a negative value
    // means no terminal or process could be made.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed. _exit leaves at once, without running exit handlers or
        // flushing buffers copied from the test process; 127 is the status a shell gives for a
        // command it cannot find.
        _exit(127);
    }
    PtyRun run;
    // `started` is still false here, which the tests take as the sign to skip rather than fail.
    if (pid < 0) return run;
    run.started = true;
    char buffer[4096];
    for (;;) {
        // The watch also looks while nothing is written.
        pollfd ready{master, POLLIN, 0};
        // Waits at most 100 ms for output. Without the timeout a silent child would keep the loop
        // inside read, and a watch that waits for something on disk would never be called again.
        if (poll(&ready, 1, 100) == 0) {
            if (watch) watch(run.out, pid);
            continue;
        }
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            run.out.append(buffer, static_cast<std::size_t>(got));
            if (watch) watch(run.out, pid);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    close(master);
    int raw = 0;
    // The wait comes after the output has been drained. The other way round, a child with more to
    // write than the terminal buffers would block on it and never exit.
    waitpid(pid, &raw, 0);
    // Only one of the two fields carries the result: an exit with 2 gives status 2 and signal 0,
    // while an end by SIGINT gives status -1 and signal SIGINT.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return run;
}

TEST(LauncherctlOnATerminal, PlainLinesUnlessJsonIsAsked) {
    test_support::TempDir home;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* out;  // the terminal turns "\n" into "\r\n"
    };
    // The statuses separate the outcomes: 0 for an answer, 1 for a command that was understood but
    // failed, 2 for an unknown command. The --json flag changes the form of the line but not the
    // status, and works before or after --platform.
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
        // A mistyped command is a usage error, with the name that was probably meant.
        {{"statr_download"},
         2,
         "statr_download failed: unknown command `statr_download`; did you mean `start_download`?\r\n"},
        {{"frobnicate"},
         2,
         "frobnicate failed: unknown command `frobnicate`; launcherctl --help lists the commands\r\n"},
        {{"--json", "Start_Game"},
         2,
         "{\"command\":\"Start_Game\",\"error\":\"unknown command `Start_Game`; did you mean "
         "`start_game`?\"}\r\n"},
        // The configured names follow the unchanged refusal; scripts get the refusal alone.
        {{"--platform", "linux", "start_game", R"({"clientName":"DirectX"})"},
         1,
         "start_game failed: Client 'DirectX' not found in config (configured: OpenGL)\r\n"},
        {{"--json", "--platform", "linux", "start_game", R"({"clientName":"DirectX"})"},
         1,
         "{\"command\":\"start_game\",\"error\":\"Client 'DirectX' not found in config\"}\r\n"},
    };
    for (const auto& row : cases) {
        auto run = run_on_pty(row.arguments, home);
        // The skip returns from the whole test, so the remaining rows are not tried either.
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
    // The arguments are matched together with their command, quotes included, so the help has to
    // show them in a form that can be pasted into a shell.
    for (const char* expected : {"get_config '{\"key\":\"NAME\"}'",
                                 "read_client_files",
                                 "clean_client '{\"manifest\":{...}}'",
                                 "cancel_download",
                                 "is_game_running",
                                 "is_client_running",
                                 "check_installed_client",
                                 "get_folders",
                                 "get_repair_size",
                                 "start_download",
                                 "apply_update",
                                 "has_staged_update",
                                 "repair_client",
                                 "start_game '{\"clientName\":\"NAME\"}'",
                                 "get_graphics_engine",
                                 "--json",
                                 "--batch",
                                 "--config FILE",
                                 "--platform NAME",
                                 "--limit-rate MB/S",
                                 "set_download_limit '{\"bytesPerSecond\":N}'"}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
    }
    EXPECT_NE(run.out.find("verify_client"), std::string::npos);
}

// `count` files of `size` bytes that no compressor shrinks, and the client program.
std::map<std::string, std::string> client_files(std::size_t count, std::size_t size) {
    // The pool is long enough for the last file: with 40 files of 65536 bytes it holds 105416, and
    // file 39 takes 65536 from offset 38883, ending at 104419. The windows overlap but start 997
    // bytes apart, so no file repeats another.
    const std::string pool = test_support::random_bytes(size + count * 997, 11);
    // The program comes on top of `count`, so asking for 40 files yields 41 entries.
    std::map<std::string, std::string> files{{"orvik", "client binary"}};
    for (std::size_t i = 0; i < count; ++i)
        files["data/chunk_" + std::to_string(i) + ".bin"] = pool.substr(i * 997, size);
    return files;
}

// A real download on a terminal, against a loopback CDN.
class LauncherctlSession : public testing::Test {
  protected:
    void SetUp() override {
        // Publishes 41 files, the number the finished download reports later. No route for
        // /client.zip is set here, because each test serves the archive in its own way and has to
        // add the route before it starts the driver.
        published_ = test_support::publish_client(home_ / "cdn", client_files(40, 64 * 1024));
        server_.set_route("/manifest.json", {.body = published_.manifest_json()});
        // An HD map of two files, sent slowly so its progress line shows when its sync reports on standard
        // error.
        Json hdmap = {{"rev", "r1"}, {"files", Json::object()}};
        // Each file of 256 KiB leaves in four pieces of 64 KiB with a delay of 100 ms, which keeps
        // the transfer going long enough for a progress line to be drawn.
        for (const char* name : {"atlas_a.bin", "atlas_b.bin"}) {
            std::string content = test_support::random_bytes(256 * 1024, 3);
            // Size and hash are taken from the same bytes the route serves, so the listing and the
            // content cannot drift apart.
            hdmap["files"][name] = {{"size", content.size()}, {"hash", test_support::md5_of(content)}};
            server_.set_route(std::string("/hdmap/r1/") + name, {.body = content,
                                                                 .fault = test_support::BodyFault::dribble,
                                                                 .delay = std::chrono::milliseconds(100),
                                                                 .chunk_size = 64 * 1024});
        }
        // Has to follow the loop, since dump() writes out the file list as it stands at that
        // moment.
        server_.set_route("/hdmap/latest.json", {.body = hdmap.dump()});
        // The server's address is known only while the test runs, so the config is written for
        // each test and handed over with --config.
        Json config = {{"S3_CDN_URL", {{"linux", server_.base_url()}}},
                       {"HDMAP_CDN_URL", {{"linux", server_.base_url() + "/hdmap"}}}};
        test_support::write_file(config_file_, config.dump());
    }

    std::vector<std::string> start_download() const {
        return {"--config", config_file_.string(), "--platform", "linux", "start_download"};
    }

    // Must stay ahead of config_file_: members are initialised in the order they are declared, and
    // that path is built from home_.
    test_support::TempDir home_;
    test_support::HttpTestServer server_;
    std::filesystem::path config_file_ = home_ / "config.json";
    test_support::PublishedClient published_;
};

// Other lines never land on the progress line, and events read as sentences rather than JSON.
TEST_F(LauncherctlSession, ProgressLineIsEndedBeforeEveryOtherLine) {
    // The archive comes in pieces, so the progress line is showing when the next line arrives.
    server_.set_route("/client.zip", {.body_file = published_.archive_path,
                                      .fault = test_support::BodyFault::dribble,
                                      .delay = std::chrono::milliseconds(150),
                                      .chunk_size = 256 * 1024});
    auto run = run_on_pty(start_download(), home_);
    if (!run.started) GTEST_SKIP() << "no pseudo-terminal available";
    EXPECT_EQ(run.status, 0) << run.out;
    // The two blanks after the name belong to the progress line's format; other text that mentions
    // a client does not match.
    EXPECT_NE(run.out.find("client  "), std::string::npos) << "a progress line was drawn: " << run.out;
    EXPECT_NE(run.out.find("Unpacking…\r\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Download finished: 41 files downloaded.\r\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("{\""), std::string::npos) << "no raw JSON for a person: " << run.out;
    EXPECT_TRUE(run.out.ends_with("start_download: done\r\n")) << run.out;
    // Every line starts at the start of a line: after a line end, or after the progress line was erased.
    for (const char* line :
         {"hdmap:", "Unpacking", "Checking the installed", "Download finished", "start_download:"}) {
        // Checks every occurrence, not just the first. The colon in "hdmap:" keeps the map's own
        // progress lines, which have two blanks there, out of this check.
        for (auto at = run.out.find(line); at != std::string::npos; at = run.out.find(line, at + 1)) {
            ASSERT_GT(at, 0u);
            const char before = run.out[at - 1];
            // "\x1b[2K" is the terminal sequence that erases the current line. It has to be the
            // last four bytes before the text, so a carriage return that goes with it must come
            // first.
            EXPECT_TRUE(before == '\n' || run.out.compare(at - 4, 4, "\x1b[2K") == 0)
                << "\"" << line << "\" glued onto: " << run.out.substr(at > 80 ? at - 80 : 0, 120);
        }
    }
    EXPECT_NE(run.out.find("hdmap  "), std::string::npos)
        << "the HD map's progress line was drawn: " << run.out;
    EXPECT_NE(run.out.find("hdmap: downloaded 2"), std::string::npos) << run.out;
}

// Ctrl-C says so on a line of its own and ends the process as interrupted, leaving the download where it
// stopped for the next run.
TEST_F(LauncherctlSession, CtrlCSaysSoAndKeepsTheDownloadForTheNextRun) {
    // Used three times: where the server stalls, what the watch waits for, and the size the
    // partial file must have at the end.
    const std::uint64_t half = published_.manifest.archive.size / 2;
    // The archive stops after half and waits; its directory (read from the end first) comes whole.
    server_.set_responder("/client.zip", [&](const test_support::RecordedRequest& request) {
        test_support::TestResponse response{.body_file = published_.archive_path};
        if (!request.asks_for_end()) {
            response.fault = test_support::BodyFault::stall;
            response.fault_offset = half;
            // Far longer than the 30 seconds the watch allows, so the transfer cannot go on by
            // itself before the signal arrives.
            response.delay = std::chrono::minutes(5);
        }
        return response;
    });
    const std::filesystem::path partial = home_ / "data/Quorvin/temp/client.zip";
    bool sent = false;
    const auto started = std::chrono::steady_clock::now();
    auto run = run_on_pty(start_download(), home_, [&](const std::string&, pid_t pid) {
        std::error_code missing;
        // The watch is called after every read and about every 100 ms in between; this keeps it
        // from sending the signal a second time.
        if (sent) return;
        // Gives up if half the archive never arrives. Killing the child ends the read loop, and as
        // `sent` is still false the test then fails instead of hanging.
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
            kill(pid, SIGKILL);
            return;
        }
        // Half the archive is on disk: the transfer waits there.
        auto length = std::filesystem::file_size(partial, missing);
        // The file may not exist yet. file_size then sets the error and returns the largest
        // possible value, which would pass for a long enough file if only the length were tested.
        if (missing || length < half) return;
        sent = true;
        kill(pid, SIGINT);  // what the terminal sends for Ctrl-C
    });
    if (!run.started) GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_TRUE(sent) << run.out;
    // The process must die of the signal itself and not exit with a status of its own, so that
    // whatever started it can see that it was interrupted.
    EXPECT_EQ(run.signal, SIGINT) << "ends as interrupted: " << run.out;
    const std::string line =
        "launcherctl: interrupted; the next start_download goes on from what was downloaded\r\n";
    const auto said = run.out.find(line);
    ASSERT_NE(said, std::string::npos) << run.out;
    // On a line of its own: at the start, after a line end, or after the progress line was erased.
    EXPECT_TRUE(said == 0 || run.out[said - 1] == '\n' ||
                (said >= 4 && run.out.substr(said - 4, 4) == "\x1b[2K"))
        << run.out;
    // The notice is also the last output: no progress line or result may follow it.
    EXPECT_TRUE(run.out.ends_with(line)) << run.out;
    std::error_code missing;
    // Exactly half means that stopping neither cut off nor added anything. A deleted file fails as
    // well, since file_size then returns its error value.
    EXPECT_EQ(std::filesystem::file_size(partial, missing), half) << "the partial archive is kept";

    // The next run goes on from there and finishes.
    server_.set_route("/client.zip", {.body_file = published_.archive_path});
    // Uses the same home, so the partial archive is there to be found. This run has no watch to
    // stop it, which is why the stalling responder had to be replaced by a plain route first.
    auto again = run_on_pty(start_download(), home_);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(again.out.ends_with("start_download: done\r\n")) << again.out;
}

}  // namespace
