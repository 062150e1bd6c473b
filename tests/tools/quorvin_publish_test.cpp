// The quorvin-publish command line: modes, options, exit statuses and what it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int status;
    std::string out;
};

class QuorvinPublish : public testing::Test {
  protected:
    // Runs the tool inside this test's folder; standard error is folded into the output.
    ToolRun run(const std::string& arguments) {
        const std::string command =
            "cd '" + tmp_.path().string() + "' && '" + QUORVIN_PUBLISH_PATH + "' " + arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        const int status = pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    test_support::TempDir tmp_;
};

TEST_F(QuorvinPublish, ModesOptionsAndExitStatuses) {
    test_support::write_file(tmp_ / "client/orvik", "abc");
    test_support::write_file(tmp_ / "hdmap/world.otbm", "abc");
    const std::string usage =
        "usage: quorvin-publish client CLIENT_DIR OUT_DIR [--version N] [--archive-name NAME]\n"
        "       quorvin-publish hdmap HDMAP_DIR OUT_DIR --rev REV\n"
        "       quorvin-publish launcher EXECUTABLE OUT_DIR --version V --url URL --secret-key FILE "
        "[--target T] "
        "[--notes TEXT]\n";
    struct Case {
        const char* arguments;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"", 2, usage},
        {"client client", 2, usage},
        {"client client out extra", 2, usage},
        {"client client out --rev r1", 2, usage},
        {"hdmap hdmap out", 2, usage},
        {"hdmap hdmap out --rev r1 --version 2", 2, usage},
        {"client client out --version", 2, usage},
        {"client client out --version 1 --version 2", 2, usage},
        {"client client out --verbose", 2, usage},
        {"publish client out", 2, usage},
        {"launcher exe out --version 2.1.0 --url https://u", 2, usage},
        {"launcher exe out --url https://u --secret-key k.sec", 2, usage},
        {"launcher exe out --version 2.1.0 --url https://u --secret-key k.sec --rev r1", 2, usage},
        {"client client out --url https://u", 2, usage},
        {"hdmap hdmap out --rev r1 --target linux", 2, usage},
        {"client client out --version -1", 2,
         "quorvin-publish: --version takes a whole number from 0 to 4294967295\n"},
        {"client client out --version 4294967296", 2,
         "quorvin-publish: --version takes a whole number from 0 to 4294967295\n"},
        {"client missing out", 1, "quorvin-publish: Not a folder: missing\n"},
        {"hdmap hdmap out --rev 'r 1'", 1, "quorvin-publish: Invalid revision: r 1\n"},
        {"client client out --version 9 --archive-name c.zip", 0, ""},
        {"hdmap hdmap out/hd --rev r1", 0, "hdmap revision r1: 1 files\n"},
    };
    for (const auto& row : cases) {
        const auto result = run(row.arguments);
        EXPECT_EQ(result.status, row.status) << row.arguments;
        // A successful client run prints digests; that line is checked below.
        if (row.status != 0 || !row.out.empty()) {
            EXPECT_EQ(result.out, row.out) << row.arguments;
        }
    }
    const auto client = run("client client out2");
    EXPECT_EQ(client.status, 0);
    EXPECT_TRUE(client.out.starts_with("client version 1: 1 files, archive client.zip (")) << client.out;
    EXPECT_TRUE(fs::exists(tmp_ / "out/c.zip"));
    EXPECT_TRUE(fs::exists(tmp_ / "out/hd/r1/world.otbm"));
}

}  // namespace
