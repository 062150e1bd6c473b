// "clean_client" and "read_client_files" on a real install folder under a temporary data folder.
#include "commands/files/files_commands.h"

#include <gtest/gtest.h>

#include "platform/platform_key.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::write_file;

// Each test runs in its own temporary folder, with HOME and XDG_DATA_HOME pointing inside it, so
// the commands work on install() and not on the real data of whoever runs the tests.
class FilesCommands : public testing::Test {
protected:
    // Linux rules are selected explicitly because install() spells out a path under XDG_DATA_HOME.
    FilesCommands() : home_("HOME", root_.path().c_str()), data_("XDG_DATA_HOME", (root_ / "data").c_str()) {
        platform::select_platform(platform::Platform::Linux);
    }
    fs::path install() const { return root_ / "data" / "Quorvin" / "orvik"; }

    // Must stay declared before home_ and data_: members are built in declaration order, and both
    // take their value from this path.
    test_support::TempDir root_;
    test_support::ScopedEnv home_;
    test_support::ScopedEnv data_;
};

// Entries differ by path alone, since each gets the same size and hash.
ordered_json manifest_listing(std::initializer_list<const char*> paths) {
    ordered_json files = ordered_json::object();
    for (const char* path : paths) files[path] = {{"size", 1}, {"hash", "00000000000000000000000000000000"}};
    return {{"version", 3}, {"files", files}, {"archive", {{"name", "c.zip"}, {"size", 1}, {"hash", "x"}}}};
}

TEST_F(FilesCommands, CleanClientRemovesWhatTheManifestDoesNotList) {
    write_file(install() / "keep.txt", "k");
    write_file(install() / "notes.txt", "n");
    // Shares its file name with the notes.txt that is removed and is not listed either, so it can
    // only survive because of the folder it is in.
    write_file(install() / "data/hdmap/notes.txt", "map");
    auto removed = commands::files::clean_client(manifest_listing({"keep.txt"}));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, std::vector<std::string>{"notes.txt"});
    EXPECT_TRUE(fs::exists(install() / "keep.txt"));
    EXPECT_TRUE(fs::exists(install() / "data/hdmap/notes.txt"));
}

TEST_F(FilesCommands, CleanClientRefusesAnInvalidManifestBeforeTouchingFiles) {
    write_file(install() / "notes.txt", "n");
    // Has no version. With an empty file list every installed file counts as unlisted, so cleaning
    // before the manifest check would delete notes.txt.
    auto removed = commands::files::clean_client(ordered_json{{"files", ordered_json::object()}});
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("Invalid manifest: ")) << removed.error();
    EXPECT_NE(removed.error().find("version"), std::string::npos) << removed.error();
    EXPECT_TRUE(fs::exists(install() / "notes.txt"));
}

TEST_F(FilesCommands, ReadClientFilesAnswersTheInventorySortedByPath) {
    // A missing install folder is an empty inventory, not an error, and reading must not create
    // the folder.
    auto nothing = commands::files::read_client_files();
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(commands::files::inventory_to_json(*nothing).dump(), "{}");
    EXPECT_FALSE(fs::exists(install()));

    // Written in the reverse of the expected order, so creation order cannot pass for sorting.
    write_file(install() / "b/z.txt", "");
    write_file(install() / "a.txt", "abc");
    auto files = commands::files::read_client_files();
    ASSERT_TRUE(files) << files.error();
    // Comparing the dumped text also pins the order of the paths and of the fields in each entry.
    EXPECT_EQ(commands::files::inventory_to_json(*files).dump(),
              R"({"a.txt":{"size":3,"hash":"900150983cd24fb0d6963f7d28e17f72"},)"
              R"("b/z.txt":{"size":0,"hash":"d41d8cd98f00b204e9800998ecf8427e"}})");
}

}  // namespace
