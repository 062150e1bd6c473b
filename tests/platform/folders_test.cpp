// Folder composition for each platform, from given user folders and from the environment.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include "scoped_env.h"

namespace {

using platform::Platform;
namespace fs = std::filesystem;

// The folders are given directly rather than read from the environment, so rows for both platforms
// run on one machine. A null expectation stands for a failure with a fixed message, checked in the
// test body.
struct FolderCase {
    Platform platform;
    platform::UserFolders folders;
    const char* install;   // nullptr: fails
    const char* settings;  // nullptr: fails
};

class Folders : public testing::TestWithParam<FolderCase> {};

TEST_P(Folders, Compose) {
    const auto& row = GetParam();
    // The two results are resolved and judged separately, because one can fail while the other
    // succeeds.
    auto install = platform::client_install_dir(row.platform, row.folders);
    auto settings = platform::otclient_config_dir(row.platform, row.folders);
    if (row.install) {
        ASSERT_TRUE(install) << install.error();
        EXPECT_EQ(*install, fs::path(row.install));
    } else {
        ASSERT_FALSE(install);
        EXPECT_EQ(install.error(), "Failed to resolve local data directory");
    }
    if (row.settings) {
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(*settings, fs::path(row.settings));
    } else {
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error(), "Failed to resolve home directory");
    }
}

// On Linux the install folder hangs off the data folder and the settings off the home folder. The
// last row has a home but no data folder, so only its install folder fails; it is not derived from
// the home folder instead.
INSTANTIATE_TEST_SUITE_P(
    Table, Folders,
    testing::Values(
        FolderCase{Platform::MacOS,
                   {"/Users/player", "/Users/player/Library/Application Support"},
                   "/Users/player/Library/Application Support/Quorvin/orvik",
                   "/Users/player/Library/Application Support/otclient"},
        FolderCase{Platform::Linux,
                   {"/home/player", "/home/player/.local/share"},
                   "/home/player/.local/share/Quorvin/orvik",
                   "/home/player/.otclient"},
        FolderCase{Platform::MacOS, {std::nullopt, std::nullopt}, nullptr, nullptr},
        FolderCase{Platform::Linux, {"/home/player", std::nullopt}, nullptr, "/home/player/.otclient"}));

// The install folder given here does not exist, yet a path comes back. On macOS the data lies
// inside the application bundle, on Linux directly below the install folder.
TEST(HdmapDir, AppendsWithoutLookingAtTheDisk) {
    EXPECT_EQ(platform::hdmap_dir(Platform::MacOS, "/no/such/install"),
              fs::path("/no/such/install/Orvik.app/Contents/Resources/data/hdmap"));
    EXPECT_EQ(platform::hdmap_dir(Platform::Linux, "/no/such/install"), fs::path("/no/such/install/data/hdmap"));
}

using test_support::ScopedEnv;

TEST(UserFoldersFromEnvironment, FollowEachPlatformsRules) {
    // HOME is fixed for the whole test, so the expected paths do not depend on the account running
    // it. Each XDG_DATA_HOME value has a block of its own, so the two settings never overlap.
    ScopedEnv home("HOME", "/home/player");
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(platform::user_folders_from_environment(Platform::Linux).data, fs::path("/data/xdg"));
        // The variable is still set here, which shows that macOS takes its data folder from HOME
        // alone.
        EXPECT_EQ(platform::user_folders_from_environment(Platform::MacOS).data,
                  fs::path("/home/player/Library/Application Support"));
    }
    {
        // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
        ScopedEnv xdg("XDG_DATA_HOME", "relative/share");
        EXPECT_EQ(platform::user_folders_from_environment(Platform::Linux).data,
                  fs::path("/home/player/.local/share"));
    }
}

}  // namespace
