// The headless driver as a process: its output lines, exit statuses and batch mode.
#include <gtest/gtest.h>

#include <string>

#include "shell_command.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

using test_support::shell_quote;

// Runs the driver through a shell with standard output captured rather than on a terminal, so the
// answers are JSON lines without --json. Every test has its own home folder, and runs within one
// test share it.
class Launcherctl : public testing::Test {
  protected:
    // Runs launcherctl with HOME and XDG_DATA_HOME inside this test's folder; stdin from `input`.
    test_support::ShellRun run(const std::string& arguments, const std::string& input = "") {
        // Standard input always comes from this file, empty by default, so a run never waits for
        // input from whoever started the tests.
        test_support::write_file(home_ / "stdin.txt", input);
        // `arguments` reaches the shell as it is, so callers quote JSON and paths themselves.
        // Standard error is discarded: `out` holds only what a script would read.
        return test_support::run_shell_command("HOME=" + shell_quote(home_.path()) +
                                               " XDG_DATA_HOME=" + shell_quote(home_ / "data") + " " +
                                               shell_quote(LAUNCHERCTL_PATH) + " " + arguments + " < " +
                                               shell_quote(home_ / "stdin.txt") + " 2>/dev/null");
    }

    test_support::TempDir home_;
};

TEST_F(Launcherctl, OneCommandPrintsItsAnswer) {
    struct Case {
        const char* arguments;
        int status;
        const char* out;
    };
    // Status 1 covers a failing command and unreadable JSON arguments, 2 covers usage errors. An
    // unknown command still gets its JSON record, while a missing command or a bad option leaves
    // standard output empty.
    const Case cases[] = {
        {"--platform macos get_config '{\"key\":\"CLIENTS\"}'", 0,
         "{\"command\":\"get_config\",\"ok\":{\"OpenGL\":\"Orvik.app\"}}\n"},
        {"--platform linux get_config '{\"key\":\"CLIENTS\"}'", 0,
         "{\"command\":\"get_config\",\"ok\":{\"OpenGL\":\"orvik\"}}\n"},
        {"--platform macos get_config '{\"key\":\"NO_SUCH_KEY\"}'", 1,
         "{\"command\":\"get_config\",\"error\":\"Config key 'NO_SUCH_KEY' not set for platform "
         "'macos'\"}\n"},
        {"read_client_files", 0, "{\"command\":\"read_client_files\",\"ok\":{}}\n"},
        {"Start_Game '{}'", 2,
         "{\"command\":\"Start_Game\",\"error\":\"unknown command `Start_Game`; did you mean "
         "`start_game`?\"}\n"},
        {"get_config '{not json'", 1,
         "{\"command\":\"get_config\",\"error\":\"invalid JSON arguments: {not json\"}\n"},
        {"", 2, ""},
        {"--platform beos get_config", 2, ""},
        {"--batch extra", 2, ""},
        {"--limit-rate 2.5 read_client_files", 0, "{\"command\":\"read_client_files\",\"ok\":{}}\n"},
        {"--limit-rate fast read_client_files", 2, ""},
        {"--limit-rate -1 read_client_files", 2, ""},
    };
    for (const auto& row : cases) {
        auto result = run(row.arguments);
        EXPECT_EQ(result.status, row.status) << row.arguments;
        EXPECT_EQ(result.out, row.out) << row.arguments;
    }
}

TEST_F(Launcherctl, ConfigFileReplacesTheBuiltInOne) {
    test_support::write_file(home_ / "config.json", R"({"S3_CDN_URL": {"linux": "http://127.0.0.1:9/x"}})");
    auto result = run("--config " + shell_quote(home_ / "config.json") +
                      " --platform linux get_config '{\"key\":\"S3_CDN_URL\"}'");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "{\"command\":\"get_config\",\"ok\":\"http://127.0.0.1:9/x\"}\n");
}

TEST_F(Launcherctl, BatchRunsLinesInOrderAndExitsWithTheLastStatus) {
    test_support::write_file(home_ / "data/Quorvin/orvik/notes.txt", "abc");
    // The manifest lists no files, so notes.txt counts as a stray one and clean_client has to
    // remove it.
    auto manifest = R"({"manifest":{"version":1,"files":{},"archive":{"name":"a.zip","size":0,"hash":""}}})";
    // Batch lines do not pass through the shell's parsing, so their JSON stands without quotes
    // around it.
    auto result = run("--batch",
                      "read_client_files\n"
                      "\n"
                      "# comments and blank lines are skipped\n"
                      "clean_client " +
                          std::string(manifest) +
                          "\n"
                          "read_client_files\n"
                          "get_config {\"key\":\"nope\"}\n");
    EXPECT_EQ(result.status, 1);
    // Four records for four commands; the blank line and the comment print nothing. The first hash
    // is the MD5 of "abc", and the listing is empty after the cleaning, which shows that each line
    // sees the effect of the ones before. No --platform is given, so the last record expects linux
    // as the default.
    EXPECT_EQ(result.out,
              "{\"command\":\"read_client_files\",\"ok\":{\"notes.txt\":{\"size\":3,\"hash\":"
              "\"900150983cd24fb0d6963f7d28e17f72\"}}}\n"
              "{\"command\":\"clean_client\",\"ok\":[\"notes.txt\"]}\n"
              "{\"command\":\"read_client_files\",\"ok\":{}}\n"
              "{\"command\":\"get_config\",\"error\":\"Config key 'nope' not set for platform 'linux'\"}\n");
    // Looks at the disk itself, so a listing that merely hides the file would not pass.
    EXPECT_FALSE(fs::exists(home_ / "data/Quorvin/orvik/notes.txt"));
}

}  // namespace
