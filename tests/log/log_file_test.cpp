// The capped log file: rotation keeps one previous file, no file passes the cap, long lines are cut, and the
// process-wide log writes time-stamped lines only once opened.
#include "log/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>
#include <string>
#include <vector>

#include "log/launcher_log.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using launcher_log::LogFile;

// The cap and the expected contents count bytes, with one newline added to each line. An empty
// previous doubles as the mark for a run that must never rotate.
struct RotationCase {
    const char* name;
    std::uint64_t cap;
    std::vector<std::string> lines;
    std::string current;   // content of launcher.log afterwards
    std::string previous;  // content of launcher.log.1 afterwards; empty: no such file
};

class LogRotation : public testing::TestWithParam<RotationCase> {};

TEST_P(LogRotation, KeepsOnePreviousFileBelowTheCap) {
    const auto& row = GetParam();
    test_support::TempDir root;
    // The test does not create the logs folder, so opening the log has to.
    const fs::path path = root / "logs/launcher.log";
    {
        // The log lives in an inner block, so both files are read only after it is gone.
        auto log = LogFile::open(path, row.cap);
        ASSERT_TRUE(log) << log.error();
        for (const auto& line : row.lines) (*log)->write_line(line);
    }
    EXPECT_EQ(test_support::read_file(path), row.current);
    fs::path previous = path;
    previous += ".1";
    if (row.previous.empty()) {
        EXPECT_FALSE(fs::exists(previous));
    } else {
        EXPECT_EQ(test_support::read_file(previous), row.previous);
    }
    EXPECT_LE(fs::file_size(path), row.cap);
    // Counting the folder's entries also catches a second rotated file or a leftover that the two
    // content checks would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "logs"), fs::directory_iterator()),
              row.previous.empty() ? 1 : 2);
}

// A line that would push the file past the cap rotates it first. With cap 10, "aaaa" and "bbbb"
// take 5 bytes each and fit exactly; "cccc" rotates, and "eeee" rotates again, replacing the file
// that held the first two. With cap 6, the long line keeps five digits, so that its newline still
// fits.
INSTANTIATE_TEST_SUITE_P(
    LogFile, LogRotation,
    testing::Values(RotationCase{"BelowTheCap", 20, {"one", "two"}, "one\ntwo\n", ""},
                    RotationCase{"ExactlyAtTheCap", 8, {"one", "two"}, "one\ntwo\n", ""},
                    RotationCase{"OneRotation", 10, {"first", "second"}, "second\n", "first\n"},
                    RotationCase{"OnlyOnePreviousFileIsKept",
                                 10,
                                 {"aaaa", "bbbb", "cccc", "dddd", "eeee"},
                                 "eeee\n",
                                 "cccc\ndddd\n"},
                    RotationCase{"ALineLongerThanTheCapIsCut", 6, {"ok", "0123456789"}, "01234\n", "ok\n"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(LogFile, ContinuesAnExistingFileAndCountsItsSize) {
    test_support::TempDir root;
    const fs::path path = root / "launcher.log";
    test_support::write_file(path, "earlier\n");
    {
        // The existing 8 bytes count: "later" brings the file to 14 of 16, and "rotated" would
        // make 22, so it rotates. Counted from zero, both lines would come to 14 and no rotation
        // would happen.
        auto log = LogFile::open(path, 16);
        ASSERT_TRUE(log) << log.error();
        (*log)->write_line("later");
        (*log)->write_line("rotated");
    }
    EXPECT_EQ(test_support::read_file(path), "rotated\n");
    EXPECT_EQ(test_support::read_file(root / "launcher.log.1"), "earlier\nlater\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps only the permission bits of the file now in place after the rotation.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the log is the player's own";
}

TEST(LogFile, RefusesWhatIsNoRegularFile) {
    test_support::TempDir root;
    // The folder itself bears the log's name, so the open meets a directory where it expects a
    // file.
    fs::create_directories(root / "folder/launcher.log");
    fs::create_directories(root / "fifo");
    ASSERT_EQ(::mkfifo((root / "fifo/launcher.log").c_str(), 0600), 0);
    // A FIFO with no reader must be refused at once, not wait for one.
    for (const char* planted : {"folder", "fifo"}) {
        auto log = LogFile::open(root / planted / "launcher.log", 100);
        ASSERT_FALSE(log) << planted;
        EXPECT_TRUE(log.error().starts_with("Failed to open log file: ")) << planted << ": " << log.error();
    }
}

TEST(LauncherLog, WritesTimeStampedLinesOnceOpened) {
    test_support::TempDir root;
    // Logging with no open log must do nothing; the size check below would fail if this line were
    // kept and written later.
    launcher_log::log_line("before any log is open");
    ASSERT_TRUE(launcher_log::open_launcher_log(root / "logs"));
    launcher_log::log_line("start_download failed: Download paused");
    // The process-wide log is still open here, so a line must have reached the file by the time
    // log_line returns.
    std::string text = test_support::read_file(root / "logs/launcher.log");
    ASSERT_EQ(text.size(),
              std::string("2026-01-01T00:00:00Z start_download failed: Download paused\n").size())
        << text;
    // The time varies, so only its fixed marks are compared: offset 4 holds "-", 10 holds "T", and
    // 19 and 20 hold "Z" and the space.
    EXPECT_EQ(text.substr(4, 1) + text.substr(10, 1) + text.substr(19, 2), "-TZ ") << text;
    EXPECT_TRUE(text.ends_with(" start_download failed: Download paused\n")) << text;
}

}  // namespace
