// The quorvin-publish command line: modes, options, exit statuses and what it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    // Exit code of the shell that ran the tool, or -1 when that shell did not exit normally, so a
    // crash there cannot pass for one of the expected statuses.
    int status;
    std::string out;
};

// GoogleTest builds a new fixture object for each test, so every test has its own tmp_. Runs
// within one test share that folder, which lets a later run build on what an earlier one
// published.
class QuorvinPublish : public testing::Test {
  protected:
    // Runs the tool inside this test's folder; standard error is folded into the output.
    ToolRun run(const std::string& arguments) {
        // The cd makes relative paths in the arguments resolve inside the test folder, and lets
        // expected messages name short paths such as out/client.zip. The arguments go in unquoted
        // for the shell to split, so a value with a space needs its own quotes, as 'r 1' has. If
        // cd fails, && keeps the tool from running.
        const std::string command =
            "cd '" + tmp_.path().string() + "' && '" + QUORVIN_PUBLISH_PATH + "' " + arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        // The output is read until fread returns 0, before pclose. Closing the pipe earlier could
        // cut off a tool that is still writing, and its output and status would no longer be the
        // real ones.
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        // pclose waits for the shell and returns a wait status, not the exit code itself, hence
        // the WIFEXITED and WEXITSTATUS macros.
        const int status = pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    test_support::TempDir tmp_;
};

// The rows run in order in one folder. The last two publish for real, and the checks after the
// loop look at what all the rows left behind.
TEST_F(QuorvinPublish, ModesOptionsAndExitStatuses) {
    test_support::write_file(tmp_ / "client/orvik", "abc");
    test_support::write_file(tmp_ / "hdmap/world.otbm", "abc");
    // Compared in full, so any change to the tool's usage text, spacing and line breaks included,
    // has to be made here too.
    const std::string usage =
        "usage: quorvin-publish client CLIENT_DIR OUT_DIR [--version N] [--archive-name NAME] [--json] "
        "[--no-chunked]\n"
        "                       [--secret-key FILE --platform macos|linux|windows [--expires-in DAYS]]\n"
        "       quorvin-publish hdmap HDMAP_DIR OUT_DIR --rev REV [--secret-key FILE [--expires-in DAYS]]\n"
        "       quorvin-publish launcher EXECUTABLE OUT_DIR --version V --url URL --secret-key FILE "
        "[--target T] "
        "[--notes TEXT]\n";
    // An empty out beside status 0 means the output is not compared; beside any other status, the
    // output would have to be empty.
    struct Case {
        const char* arguments;
        int status;
        std::string out;
    };
    // No row creates k.sec. The rows that name it and still expect status 2 therefore show that
    // options are judged before the key is read; only a well-formed command line gets as far as
    // the missing file and status 1. The range rows sit just outside the limits: 0 and 36501 for
    // days, -1 and 4294967296 (2^32) for versions.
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
        {"client client out --json --json", 2, usage},
        {"hdmap hdmap out --rev r1 --json", 2, usage},
        {"client client out --chunked --chunked", 2, usage},
        {"client client out --chunked --no-chunked", 2, usage},
        {"hdmap hdmap out --rev r1 --chunked", 2, usage},
        {"hdmap hdmap out --rev r1 --no-chunked", 2, usage},
        {"publish client out", 2, usage},
        {"launcher exe out --version 2.1.0 --url https://u", 2, usage},
        {"launcher exe out --url https://u --secret-key k.sec", 2, usage},
        {"launcher exe out --version 2.1.0 --url https://u --secret-key k.sec --rev r1", 2, usage},
        {"client client out --url https://u", 2, usage},
        {"hdmap hdmap out --rev r1 --target linux", 2, usage},
        // A signature's platform and expiry come with a key; a client signature names its platform.
        {"client client out --platform linux", 2, usage},
        {"client client out --expires-in 30", 2, usage},
        {"client client out --secret-key k.sec", 2, usage},
        {"client client out --secret-key k.sec --expires-in 30", 2, usage},
        {"hdmap hdmap out --rev r1 --expires-in 30", 2, usage},
        {"hdmap hdmap out --rev r1 --secret-key k.sec --platform linux", 2, usage},
        {"launcher exe out --version 2.1.0 --url https://u --secret-key k.sec --expires-in 30", 2, usage},
        {"launcher exe out --version 2.1.0 --url https://u --secret-key k.sec --platform linux", 2, usage},
        {"client client out --secret-key k.sec --platform solaris", 2,
         "quorvin-publish: --platform takes macos, linux or windows\n"},
        {"client client out --secret-key k.sec --platform linux --expires-in 0", 2,
         "quorvin-publish: --expires-in takes a whole number of days from 1 to 36500\n"},
        {"hdmap hdmap out --rev r1 --secret-key k.sec --expires-in 36501", 2,
         "quorvin-publish: --expires-in takes a whole number of days from 1 to 36500\n"},
        {"hdmap hdmap out --rev r1 --secret-key k.sec --expires-in 1.5", 2,
         "quorvin-publish: --expires-in takes a whole number of days from 1 to 36500\n"},
        // An unusable key stops the publication before anything is written.
        {"client client unsigned --secret-key k.sec --platform linux", 1,
         "quorvin-publish: Failed to read k.sec: No such file or directory\n"},
        {"hdmap hdmap unsigned --rev r1 --secret-key client/orvik", 1,
         "quorvin-publish: Invalid minisign secret key: expected a comment line and a key line\n"},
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
        // EXPECT checks let the loop go on after a mismatch, and the arguments in the message tell
        // which row failed.
        const auto result = run(row.arguments);
        EXPECT_EQ(result.status, row.status) << row.arguments;
        // A successful client run prints digests; that line is checked below.
        if (row.status != 0 || !row.out.empty()) {
            EXPECT_EQ(result.out, row.out) << row.arguments;
        }
    }
    // No row writes to out2, so this is a first publication and gets version 1, whereas out
    // already holds version 9. The text is matched only up to the opening bracket because what
    // follows depends on the archive.
    const auto client = run("client client out2");
    EXPECT_EQ(client.status, 0);
    EXPECT_TRUE(client.out.starts_with("client version 1: 1 files, archive client.zip (")) << client.out;
    EXPECT_TRUE(fs::exists(tmp_ / "out/c.zip"));
    EXPECT_TRUE(fs::exists(tmp_ / "out/hd/r1/world.otbm"));
    // Both rows with an unusable key named this output folder, so its absence shows that they
    // stopped before creating it.
    EXPECT_FALSE(fs::exists(tmp_ / "unsigned"));
}

// Large files are chunked unless the operator asks otherwise; the archive holds the same files either way.
TEST_F(QuorvinPublish, ChunksLargeFilesUnlessToldNot) {
    std::string pack;
    // Multiplying by 7919 modulo 100,003 gives varied text that is the same on every run: i = 12
    // yields 95028 and i = 13 yields 2944. The loop ends once the text reaches 3,145,728 bytes.
    for (std::uint64_t i = 0; pack.size() < (3u << 20); ++i)
        pack += "tile " + std::to_string(i * 7919 % 100'003) + " ";
    test_support::write_file(tmp_ / "client/data/pack.bin", pack);
    test_support::write_file(tmp_ / "client/orvik", "#!/bin/sh\n");
    struct Case {
        const char* options;
        bool chunked;
    };
    // The first row passes no option and must behave like --chunked, which pins the default.
    for (const Case& c : {Case{"", true}, Case{"--chunked", true}, Case{"--no-chunked", false}}) {
        // Each row gets its own folder (out-chunked, out-chunked--chunked, out-plain--no-chunked),
        // so a chunks file left by one row cannot affect the check of another.
        const std::string out = std::string("out") + (c.chunked ? "-chunked" : "-plain") + c.options;
        const auto result = run("client client '" + out + "' " + c.options);
        ASSERT_EQ(result.status, 0) << c.options << ": " << result.out;
        // The chunks file on disk and the manifest's chunk_index have to appear together or be
        // absent together.
        EXPECT_EQ(fs::exists(tmp_ / out / "client.zip.chunks"), c.chunked) << c.options;
        const auto manifest = nlohmann::json::parse(test_support::read_file(tmp_ / out / "manifest.json"));
        EXPECT_EQ(manifest["archive"].contains("chunk_index"), c.chunked) << c.options;
        EXPECT_EQ(manifest["files"].size(), 2u) << c.options;
    }
}

// A second publication into the same folder tells what the update costs, as text and as JSON.
TEST_F(QuorvinPublish, ReportsTheUpdateCostOfARepublication) {
    // Each file has a part in the second publication: orvik is removed, a.dat changes and b.dat
    // stays as it is.
    test_support::write_file(tmp_ / "client/orvik", "#!/bin/sh\n");
    test_support::write_file(tmp_ / "client/data/a.dat", std::string(50'000, 'a'));
    test_support::write_file(tmp_ / "client/data/b.dat", std::string(50'000, 'b'));
    const auto first = run("client client out --json");
    ASSERT_EQ(first.status, 0) << first.out;
    // run folds standard error into the output and parse throws on extra text, so this also shows
    // that --json prints nothing but the JSON.
    const auto first_json = nlohmann::json::parse(first.out);
    EXPECT_EQ(first_json["version"], 1);
    EXPECT_EQ(first_json["files"], 3);
    // The key has to be present with a null value, since operator[] on a const json object
    // requires an existing key.
    EXPECT_TRUE(first_json["update_cost"].is_null());
    EXPECT_FALSE(first_json.contains("no_update_cost"));

    // The new content has the same length as the old, so the change shows in the bytes and not in
    // the size.
    test_support::write_file(tmp_ / "client/data/a.dat", std::string(50'000, 'A'));
    test_support::write_file(tmp_ / "client/data/c.dat", "c");
    fs::remove(tmp_ / "client/orvik");
    const auto second = run("client client out --json");
    ASSERT_EQ(second.status, 0) << second.out;
    const auto json = nlohmann::json::parse(second.out);
    const auto& cost = json["update_cost"];
    EXPECT_EQ(cost["from_version"], 1);
    EXPECT_EQ(cost["to_version"], 2);
    EXPECT_EQ(cost["files_changed"], 1);
    EXPECT_EQ(cost["files_added"], 1);
    EXPECT_EQ(cost["files_removed"], 1);
    // The full cost is checked against both the reported archive size and the file on disk, so the
    // two cannot drift apart.
    EXPECT_EQ(cost["full_update_bytes"], json["archive"]["size"]);
    EXPECT_EQ(cost["full_update_bytes"], fs::file_size(tmp_ / "out/client.zip"));
    EXPECT_EQ(cost["partial_update_bytes"], cost["changed_entry_bytes"].get<std::uint64_t>() +
                                                cost["directory_bytes"].get<std::uint64_t>());
    // Both changed entries compress to a few hundred bytes; b.dat is not fetched.
    EXPECT_GT(cost["changed_entry_bytes"].get<std::uint64_t>(), 0u);
    // The partial update leaves out the entry of the unchanged b.dat, which is what makes it
    // smaller than the whole archive.
    EXPECT_LT(cost["partial_update_bytes"].get<std::uint64_t>(),
              cost["full_update_bytes"].get<std::uint64_t>());

    // Only b.dat differs from version 2, which already includes c.dat and lacks orvik; hence 1
    // changed, 0 added and 0 removed.
    test_support::write_file(tmp_ / "client/data/b.dat", std::string(50'000, 'B'));
    const auto text = run("client client out");
    ASSERT_EQ(text.status, 0) << text.out;
    // Built after the run, because the full size is that of the archive just written. It stops
    // before the partial figure, whose value is not pinned.
    const std::string expected_start =
        "update from version 2: 1 files changed, 0 added, 0 removed\n"
        "  full-archive update: " +
        std::to_string(fs::file_size(tmp_ / "out/client.zip")) + " bytes\n  partial update:      ";
    const auto report = text.out.find("update from version");
    // Has to stop the test here: substr below throws when given npos as its start.
    ASSERT_NE(report, std::string::npos) << text.out;
    EXPECT_EQ(text.out.substr(report, expected_start.size()), expected_start) << text.out;
    EXPECT_NE(text.out.find(" + central directory "), std::string::npos) << text.out;

    // The manifest stays while its archive goes, so there is nothing to compare with. Publishing
    // must still succeed and only give the reason for the absent cost.
    fs::remove(tmp_ / "out/client.zip");
    const auto missing = run("client client out");
    EXPECT_EQ(missing.status, 0);
    EXPECT_NE(
        missing.out.find(
            "quorvin-publish: no update cost: the archive its manifest names is missing: out/client.zip\n"),
        std::string::npos)
        << missing.out;
}

}  // namespace
