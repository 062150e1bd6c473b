// The record of the chosen game folder, and the install folder of the process following it.
#include "platform/install_location.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/folders.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Checks how a stored choice of game folder steers the install folder that the platform layer
// reports. Each test works in temporary folders, and those that resolve the install folder also
// redirect HOME and XDG_DATA_HOME and select Linux before asking. The first test goes through the
// whole cycle of default, written, read back and cleared. The others cover paths that must not be
// written and records that must not be accepted, where the result is an error and not the default
// folder.
TEST(InstallLocation, WrittenRecordIsReadBackAndFollowedByTheInstallFolder) {
    TempDir home;
    test_support::ScopedEnv home_env("HOME", home.path().c_str());
    test_support::ScopedEnv data_env("XDG_DATA_HOME", (home / "data").c_str());
    platform::select_platform(platform::Platform::Linux);
    const fs::path data = home / "data" / "com.quorvin.launcher";

    auto before = platform::client_install_dir();
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, home / "data" / "Quorvin" / "orvik");

    ASSERT_TRUE(platform::write_install_location(data, "/games/quorvin"));
    auto read = platform::read_install_location(data);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, std::optional<fs::path>("/games/quorvin"));
    // The record holds the parent folder, and "orvik" is appended to it: /games/quorvin gives
    // /games/quorvin/orvik. The default on the next line does not follow the record.
    EXPECT_EQ(platform::client_install_dir(), fs::path("/games/quorvin/orvik"));
    EXPECT_EQ(platform::default_client_install_dir(), home / "data" / "Quorvin" / "orvik");
    // No file with the .new suffix may remain beside the record after a successful write.
    EXPECT_FALSE(fs::exists(data / "install_location.json.new"));

    ASSERT_TRUE(platform::clear_install_location(data));
    EXPECT_EQ(platform::client_install_dir(), home / "data" / "Quorvin" / "orvik");
    EXPECT_TRUE(platform::clear_install_location(data)) << "clearing twice is no failure";
}

TEST(InstallLocation, WritingRefusesWhatIsNoFullFolderPath) {
    TempDir data;
    // In turn: a relative path, one with a ".." step, one with a trailing slash, and an empty one.
    for (const char* path : {"games/quorvin", "/games/../quorvin", "/games/quorvin/", ""}) {
        auto written = platform::write_install_location(data.path(), path);
        ASSERT_FALSE(written) << path;
        EXPECT_TRUE(written.error().starts_with(platform::kWriteInstallLocationError)) << written.error();
    }
    // Checked after the loop, so it covers all four refusals: none may leave a record behind.
    EXPECT_FALSE(fs::exists(data / "install_location.json"));
}

struct RecordCase {
    const char* name;
    std::string text;
};

class UnreadableRecord : public testing::TestWithParam<RecordCase> {};

// A record the launcher does not fully understand fails every command that needs the install folder rather
// than falling back to the default, where a second copy would be installed.
TEST_P(UnreadableRecord, FailsInsteadOfGuessing) {
    TempDir home;
    test_support::ScopedEnv home_env("HOME", home.path().c_str());
    test_support::ScopedEnv data_env("XDG_DATA_HOME", (home / "data").c_str());
    platform::select_platform(platform::Platform::Linux);
    // Written straight to disk, because write_install_location refuses some of these paths and
    // could not produce the malformed texts.
    test_support::write_file(home / "data" / "com.quorvin.launcher" / "install_location.json",
                             GetParam().text);

    auto install = platform::client_install_dir();
    ASSERT_FALSE(install) << *install;
    EXPECT_TRUE(install.error().starts_with(platform::kReadInstallLocationError)) << install.error();
}

// Most rows spoil one property of an otherwise valid record, such as version 2 in place of 1 or
// one additional member. The oversized row is a single byte longer than the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableRecord,
    testing::Values(
        RecordCase{"not_json", "/games/quorvin"},
        RecordCase{"other_format", R"({"format":"something-else","version":1,"path":"/games/quorvin"})"},
        RecordCase{"newer_version",
                   R"({"format":"quorvin-install-location","version":2,"path":"/games/quorvin"})"},
        RecordCase{"relative_path", R"({"format":"quorvin-install-location","version":1,"path":"games"})"},
        RecordCase{"dotted_path", R"({"format":"quorvin-install-location","version":1,"path":"/a/../etc"})"},
        RecordCase{"extra_member",
                   R"({"format":"quorvin-install-location","version":1,"path":"/games","more":true})"},
        RecordCase{"oversized", std::string(platform::kInstallLocationMaxBytes + 1, ' ')}),
    [](const testing::TestParamInfo<RecordCase>& row) { return std::string(row.param.name); });

}  // namespace
