// Orphan removal over real install folders.
#include "downloader/inventory/orphan_cleaner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// One file put into the install folder and what must become of it. The same rows drive the setup,
// the expected return value and the check on disk.
struct InstalledFile {
    std::string disk_path;
    bool deleted;
};

TEST(CleanOrphanedFiles, DeletesExactlyTheUnlistedFilesOutsideTheHdMap) {
    const FileMap manifest = {
        {"bin/app.dat", {}},
        {"Orvik.app/Contents/MacOS/orvik", {}},
        {"caf\357\277\275.txt", {}},  // the key (with U+FFFD) of a file whose name is not UTF-8
    };
    // Two near misses sit beside the kept map folders. "data/hdmap2" only shares a prefix with
    // "data/hdmap", so its file goes, which means the folder name has to match whole. The name
    // holding the lone byte E9 is not valid UTF-8; its key gets U+FFFD in that place, equals the
    // third manifest key, and so the file stays.
    const std::vector<InstalledFile> installed = {
        {"bin/app.dat", false},
        {"notes.txt", true},
        {"data/hdmap/notes.txt", false},
        {"Orvik.app/Contents/Resources/data/hdmap/x.png", false},
        {"data/hdmap2/x.png", true},
        {"Orvik.app/Contents/MacOS/Orvik", true},  // letter case differs from the manifest
        {"caf\xE9.txt", false},
        {"logs/old.log", true},
        {".DS_Store", true},
    };
    TempDir dir;
    const fs::path install = dir / "client";
    std::vector<std::string> expected_removed;
    for (const InstalledFile& file : installed) {
        write_file(install / file.disk_path, "content");
        if (file.deleted) expected_removed.push_back(file.disk_path);
    }
    // Folders are not orphans: this one starts empty, and "logs" becomes empty once old.log is
    // removed, yet both must still be there at the end.
    fs::create_directories(install / "empty");

    std::vector<std::string> removed = clean_orphaned_files(install, manifest);

    // Directory iteration has no specified order, so both lists are sorted before they are
    // compared.
    std::sort(removed.begin(), removed.end());
    std::sort(expected_removed.begin(), expected_removed.end());
    EXPECT_EQ(removed, expected_removed);
    // The returned list alone would not prove a deletion, so each file is also looked up on disk.
    for (const InstalledFile& file : installed) {
        EXPECT_EQ(fs::exists(install / file.disk_path), !file.deleted) << file.disk_path;
    }
    EXPECT_TRUE(fs::is_directory(install / "empty"));
    EXPECT_TRUE(fs::is_directory(install / "logs"));
}

TEST(CleanOrphanedFiles, RemovedPathsComeInDeletionOrderWithBackslashesAsSlashes) {
    TempDir dir;
    // On POSIX a backslash is an ordinary character in a name, so this creates a single file
    // directly in "client", not a folder "a". Its returned path still has a slash.
    write_file(dir / "client/a\\b.txt", "x");
    write_file(dir / "client/sub/c.txt", "x");

    const std::vector<std::string> removed = clean_orphaned_files(dir / "client", {});

    ASSERT_EQ(removed.size(), 2u);
    EXPECT_TRUE((removed == std::vector<std::string>{"a/b.txt", "sub/c.txt"}) ||
                (removed == std::vector<std::string>{"sub/c.txt", "a/b.txt"}));
    EXPECT_TRUE(fs::is_empty(dir / "client/sub"));
}

TEST(CleanOrphanedFiles, LinksAreNeitherDeletedNorEntered) {
    TempDir dir;
    const fs::path install = dir / "client";
    write_file(dir / "outside/precious.txt", "keep");
    write_file(install / "real/orphan.txt", "x");
    // All three links are unlisted, as the manifest passed below is empty, so being links is what
    // keeps them. The folder link leads to a file that would count as an orphan if the walk
    // entered it.
    fs::create_symlink(dir / "outside/precious.txt", install / "link-to-file");
    fs::create_directory_symlink(dir / "outside", install / "link-to-folder");
    fs::create_symlink(install / "gone", install / "dangling");

    EXPECT_EQ(clean_orphaned_files(install, {}), std::vector<std::string>{"real/orphan.txt"});
    // is_symlink looks at the link itself. fs::exists follows it and would report the dangling
    // link as absent even while the link is still there.
    EXPECT_TRUE(fs::is_symlink(install / "link-to-file"));
    EXPECT_TRUE(fs::is_symlink(install / "link-to-folder"));
    EXPECT_TRUE(fs::is_symlink(install / "dangling"));
    EXPECT_TRUE(fs::exists(dir / "outside/precious.txt"));
}

TEST(CleanOrphanedFiles, MissingInstallFolderGivesAnEmptyListAndIsNotCreated) {
    TempDir dir;
    EXPECT_TRUE(clean_orphaned_files(dir / "client", {{"bin/app.dat", {}}}).empty());
    EXPECT_FALSE(fs::exists(dir / "client"));
}

}  // namespace
}  // namespace downloader
