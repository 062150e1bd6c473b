// The running-client check: whole, case-blind names over a fed process table, bundles under the macOS rules,
// and the real /proc with a stand-in client process.
#include "commands/game/client_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "commands/config/config.h"
#include "scoped_env.h"
#include "stand_in_process.h"
#include "temp_dir.h"

// Tests the running-client check against two sources of processes. A fed table pins down the
// matching rules for names, short names and bundle paths, and shows when the table is not asked
// for at all; the system's own process list is then searched for a program started by the test.
// The last test uses the overload without arguments, which depends on the configuration, the
// selected platform and HOME, so these are set before it is called.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using commands::game::is_client_running;
using commands::game::ProcessInfo;
using nlohmann::json;
using platform::Platform;

// Returns the same processes at each call and counts the calls, so a test can also prove that the
// check decided without looking.
class FedProcessList final : public commands::game::ProcessList {
  public:
    explicit FedProcessList(std::vector<ProcessInfo> processes) : processes_(std::move(processes)) {}
    std::vector<ProcessInfo> snapshot() const override {
        ++snapshots;
        return processes_;
    }
    // Mutable because `snapshot()` is const in the interface and still has to count.
    mutable int snapshots = 0;

  private:
    std::vector<ProcessInfo> processes_;
};

const json kWindowsClients = {{"64-bit DirectX", "orvik_dx_x64.exe"}, {"64-bit OpenGL", "orvik_gl_x64.exe"}};
const json kMacClients = {{"OpenGL", "Orvik.app"}};
const fs::path kMacInstall = "/Users/p/Library/Application Support/Quorvin/orvik";

// One row: the configured clients, the rules to apply, one process and the expected answer. The
// process is given as its full name, the kernel's short name and its program path, with an empty
// text for what is not known.
struct FedCase {
    const char* what;
    json clients;
    Platform platform;
    ProcessInfo process;
    bool running;
};

TEST(ClientProcessFed, ComparesWholeNamesLetterCaseAside) {
    const FedCase cases[] = {
        {"upper-case name", kWindowsClients, Platform::Windows, {"ORVIK_GL_X64.EXE", "", ""}, true},
        {"name without extension", kWindowsClients, Platform::Windows, {"orvik_gl_x64", "", ""}, false},
        {"longer name", kWindowsClients, Platform::Windows, {"orvik_gl_x64.exe.bak", "", ""}, false},
        {"name inside another", json{{"OpenGL", "orvik"}}, Platform::Linux, {"my-orvik", "", ""}, false},
        {"whole name past 15 characters",
         json{{"OpenGL", "orvik_opengl_client_x64"}},
         Platform::Linux,
         {"orvik_opengl_client_x64", "orvik_opengl_cl", "/opt/orvik_opengl_client_x64"},
         true},
        {"a cut short name alone is not the client",
         json{{"OpenGL", "orvik_opengl_client_x64"}},
         Platform::Linux,
         {"other", "orvik_opengl_cl", ""},
         false},
        {"short name of a script client",
         json{{"OpenGL", "orvik"}},
         Platform::Linux,
         {"dash", "orvik", "/usr/bin/dash"},
         true},
        {"non-ASCII letters",
         json{{"OpenGL", "\xC3\xB6rvik"}},
         Platform::Linux,
         {"\xC3\x96RVIK", "", ""},
         true},
        {"invalid UTF-8 read with replacement",
         json{{"OpenGL", "orvik\xEF\xBF\xBD"}},
         Platform::Linux,
         {"orvik\xFF", "", ""},
         true},
        {"program inside the bundle",
         kMacClients,
         Platform::MacOS,
         {"Orvik", "Orvik", kMacInstall / "Orvik.app/Contents/MacOS/Orvik"},
         true},
        {"bundle path in other letter case",
         kMacClients,
         Platform::MacOS,
         {"Orvik", "", "/users/p/library/application support/quorvin/orvik/ORVIK.APP/Contents/MacOS/Orvik"},
         true},
        {"process named like the bundle", kMacClients, Platform::MacOS, {"orvik.APP", "", ""}, true},
        {"sibling folder that starts like the bundle",
         kMacClients,
         Platform::MacOS,
         {"Orvik", "", kMacInstall / "Orvik.app.old/Contents/MacOS/Orvik"},
         false},
        {"bundle of another install",
         kMacClients,
         Platform::MacOS,
         {"Orvik", "", "/Applications/Orvik.app/Contents/MacOS/Orvik"},
         false},
        {"bundle rule only under the macOS rules",
         kMacClients,
         Platform::Linux,
         {"Orvik", "", kMacInstall / "Orvik.app/Contents/MacOS/Orvik"},
         false},
    };
    for (const auto& row : cases) {
        // The process in question comes second, behind one that matches no row, so a check that
        // looked at the first entry alone would fail.
        FedProcessList processes({{"init", "init", "/sbin/init"}, row.process});
        EXPECT_EQ(is_client_running(processes, row.clients, row.platform, kMacInstall), row.running)
            << row.what;
    }
}

TEST(ClientProcessFed, NoTextNamesMeansNoLookAtProcesses) {
    // No table here holds a text under a label: null, a bare string, an array, an empty object and
    // a number. The processes named `orvik` and `5` would match if such a value were taken as a
    // name after all.
    const json tables[] = {json(), json("orvik"), json::array({"orvik"}), json::object(),
                           json{{"OpenGL", 5}}};
    for (const auto& clients : tables) {
        FedProcessList processes({{"orvik", "orvik", "/opt/orvik"}, {"5", "5", ""}});
        EXPECT_FALSE(is_client_running(processes, clients, Platform::Linux, std::nullopt)) << clients.dump();
        EXPECT_EQ(processes.snapshots, 0) << clients.dump();
    }
}

using StandIn = test_support::StandInProcess;

std::string unique_client_name() {
    return "orvik_standin_client_" + std::to_string(getpid());
}

TEST(ClientProcessReal, FindsAStandInByItsWholeName) {
    test_support::TempDir folder;
    const std::string name = unique_client_name();
    ASSERT_GT(name.size(), 15u);
    commands::game::ProcProcessList system;
    // Configured in capitals while the program file is in lower case, so the real process list is
    // also matched with letter case aside.
    const json clients = {{"OpenGL", "ORVIK_STANDIN_CLIENT_" + std::to_string(getpid())}};
    // Asked before the start and again after the stop, so the match in between can come from this
    // process alone.
    EXPECT_FALSE(is_client_running(system, clients, Platform::Linux, std::nullopt));
    StandIn client(folder / name);
    EXPECT_TRUE(is_client_running(system, clients, Platform::Linux, std::nullopt));
    client.stop();
    EXPECT_FALSE(is_client_running(system, clients, Platform::Linux, std::nullopt));
}

TEST(ClientProcessReal, FindsAStandInInsideTheBundle) {
    test_support::TempDir install;
    commands::game::ProcProcessList system;
    StandIn client(install / "Orvik.app/Contents/MacOS/Orvik");
    EXPECT_TRUE(is_client_running(system, kMacClients, Platform::MacOS, install.path()));
    // The same process under Linux rules: its name `Orvik` is not `Orvik.app`, so the match above
    // came from its path within the install folder.
    EXPECT_FALSE(is_client_running(system, kMacClients, Platform::Linux, install.path()));
}

TEST(ClientProcessReal, ConfiguredCheckUsesThePlatformsClients) {
    static std::once_flag once;
    std::call_once(once, [] {
        // Both platforms' clients go in together, because the configuration is set once and the
        // test later switches platform.
        commands::config::init_config(R"({"CLIENTS":{"linux":{"OpenGL":")" + unique_client_name() +
                                      R"("},"macos":{"OpenGL":"Orvik.app"}}})");
    });
    test_support::TempDir home;
    // The macOS install folder is found below HOME, so the bundle started further down counts as
    // the installed one.
    test_support::ScopedEnv env("HOME", home.path().c_str());
    platform::select_platform(Platform::Linux);
    EXPECT_FALSE(is_client_running());
    {
        StandIn client(home / unique_client_name());
        EXPECT_TRUE(is_client_running());
    }
    platform::select_platform(Platform::MacOS);
    StandIn bundled(home / "Library/Application Support/Quorvin/orvik/Orvik.app/Contents/MacOS/Orvik");
    EXPECT_TRUE(is_client_running());
    // The selected platform outlives the test, so it is put back for whatever runs next in this
    // process.
    platform::select_platform(Platform::Linux);
}

}  // namespace
