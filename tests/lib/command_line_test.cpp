// The launcher's own command line: --version, --help with this user's folders, and usage errors, none of
// which opens a window.
#include "lib/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// An empty status means the command line was not answered and the launcher should go on to its
// window; a number is the exit status.
struct Answer {
    std::optional<int> status;
    std::string out;
    std::string err;
};

Answer answer(std::vector<std::string> args) {
    // The program name takes the place of argv[0]. It is inserted before the pointers are
    // collected, because growing the vector afterwards would leave them dangling.
    args.insert(args.begin(), "quorvin-launcher");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto status = launcher_lib::answer_command_line(static_cast<int>(argv.size()), argv.data());
    // Braced initialisers run left to right, and fetching each captured text also ends its
    // capture.
    return {status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(LauncherCommandLineTest, AnswersVersionHelpAndUsageErrorsWithoutAWindow) {
    EXPECT_EQ(answer({}).status, std::nullopt) << "no arguments open the window";

    auto version = answer({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("quorvin-launcher ") + LAUNCHER_VERSION + "\n");

    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // --version is accepted only on its own, and a bare word is reported as an unknown option.
    for (const auto& c :
         {Case{{"--bogus"}, "unknown option '--bogus'"}, Case{{"--version", "extra"}, "--version"},
          Case{{"play"}, "unknown option 'play'"}}) {
        auto refused = answer(c.args);
        // Usage errors go to stderr with status 2, leaving stdout empty for scripts that read it.
        EXPECT_EQ(refused.status, 2) << c.error;
        EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("usage: quorvin-launcher"), std::string::npos) << refused.err;
        EXPECT_TRUE(refused.out.empty());
    }
}

TEST(LauncherCommandLineTest, HelpNamesTheFoldersOfThisEnvironment) {
    ::setenv("HOME", "/home/player", 1);
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);  // not absolute, so ignored as the XDG rules say
    // Both spellings must give the full text.
    for (const char* flag : {"--help", "-h"}) {
        auto help = answer({flag});
        EXPECT_EQ(help.status, 0);
        // Data folders follow XDG_DATA_HOME. The cache folder falls back to .cache under HOME,
        // since "relative/cache" is ignored.
        for (const char* expected : {"/srv/data/Quorvin/orvik", "/srv/data/com.quorvin.launcher (settings",
                                     "/srv/data/com.quorvin.launcher/logs/launcher.log",
                                     "/srv/data/quorvin-launcher and "
                                     "/home/player/.cache/quorvin-launcher",
                                     "Updates of this launcher come from your system's package manager."}) {
            EXPECT_NE(help.out.find(expected), std::string::npos) << expected << "\n" << help.out;
        }
    }
}
