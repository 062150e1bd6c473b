// Resolution beneath an open folder, by the kernel and by the component walk, and whole-file replacement.
#include "downloader/files/folder_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "downloader/files/replacement_file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using downloader::BeneathResolution;
using downloader::FolderHandle;

// Every test runs once per resolution method, and both must give the same answers and the same
// error codes.
class FolderHandleTest : public ::testing::TestWithParam<BeneathResolution> {
  protected:
    void SetUp() override { downloader::set_beneath_resolution(GetParam()); }
    // The method is set through a free function and not on a handle, so it would carry over into
    // later tests of the same process if it were not put back.
    void TearDown() override { downloader::set_beneath_resolution(BeneathResolution::automatic); }

    // Members are initialised in the order declared, so temp has to come before the two paths
    // built from it.
    test_support::TempDir temp;
    fs::path root = temp / "root";
    fs::path outside = temp / "outside";
};

TEST_P(FolderHandleTest, PathsResolveOnlyBeneathTheFolder) {
    test_support::write_file(root / "a/file", "inside");
    test_support::write_file(root / "Fw/Versions/A/Fw", "framework");
    test_support::write_file(outside / "secret", "outside");
    fs::create_directory_symlink("A", root / "Fw/Versions/Current");
    fs::create_symlink("Versions/Current/Fw", root / "Fw/Fw");
    // From the root, ".." is already outside, so "up" leaves the folder although its target names
    // no other place.
    fs::create_directory_symlink("..", root / "up");
    fs::create_directory_symlink(outside, root / "absolute");
    fs::create_directory_symlink("../../outside", root / "a/sideways");
    fs::create_symlink("../../outside/secret", root / "a/leak");
    // Leads from "a" back to the root itself, which is still inside: "a/inner/a/file" is "a/file".
    fs::create_directory_symlink("..", root / "a/inner");
    // "inner" has to be followed before ".." is applied: inner is the root, its parent is outside.
    // Shortening the text "inner/../outside" to "outside" would wrongly land in "a/outside".
    fs::create_directory_symlink("inner/../outside", root / "a/bounce");
    fs::create_symlink("loop2", root / "loop1");
    fs::create_symlink("loop1", root / "loop2");
    ::mkfifo((root / "fifo").c_str(), 0600);

    auto folder = FolderHandle::open(root);
    ASSERT_TRUE(folder);
    struct Case {
        std::string path;
        int flags;
        int error;  // 0: opens
    };
    // EXDEV stands for any way out, be it "..", a relative link or an absolute one. ELOOP covers
    // both a cycle and a final link opened with O_NOFOLLOW. A ".." that stays inside, as in
    // "a/../a/file", is allowed.
    const Case cases[] = {
        {"a/file", O_RDONLY, 0},
        {"a/../a/file", O_RDONLY, 0},
        {"Fw/Fw", O_RDONLY, 0},
        {"Fw/Versions/Current/Fw", O_RDONLY, 0},
        {"Fw/Fw", O_RDONLY | O_NOFOLLOW, ELOOP},
        {"../outside/secret", O_RDONLY, EXDEV},
        {"a/../../outside/secret", O_RDONLY, EXDEV},
        {"up/outside/secret", O_RDONLY, EXDEV},
        {"absolute/secret", O_RDONLY, EXDEV},
        {"a/sideways/secret", O_RDONLY, EXDEV},
        {"a/leak", O_RDONLY, EXDEV},
        {"a/bounce/secret", O_RDONLY, EXDEV},
        {"a/inner/a/file", O_RDONLY, 0},
        {"loop1", O_RDONLY, ELOOP},
        {"a/missing", O_RDONLY, ENOENT},
        {"a/file/x", O_RDONLY, ENOTDIR},
    };
    for (const auto& c : cases) {
        auto opened = folder->open_beneath(c.path, c.flags);
        if (c.error == 0) {
            EXPECT_TRUE(opened) << c.path << ": " << downloader::folder_error_text(opened.error());
        } else {
            ASSERT_FALSE(opened) << c.path;
            EXPECT_EQ(opened.error(), c.error)
                << c.path << ": " << downloader::folder_error_text(opened.error());
        }
    }

    struct RegularCase {
        std::string path;
        bool opens;
    };
    // open_regular_file is stricter than open_beneath: it refuses "Fw/Fw", a link that stays
    // inside and opened above. The FIFO has no writer, so an ordinary blocking open for reading
    // would wait here forever.
    const RegularCase regular_cases[] = {
        {"a/file", true}, {"Fw/Fw", false}, {"fifo", false}, {"a", false}, {"a/leak", false},
    };
    for (const auto& c : regular_cases) {
        EXPECT_EQ(downloader::open_regular_file(*folder, c.path).has_value(), c.opens) << c.path;
    }
    EXPECT_EQ(test_support::read_file(outside / "secret"), "outside");
}

TEST_P(FolderHandleTest, FoldersAreMadeBeneathOnlyAndFilesReplacedWhole) {
    fs::create_directories(root);
    fs::create_directories(outside);
    fs::create_directory_symlink("../outside", root / "sideways");
    auto folder = FolderHandle::open(root);
    ASSERT_TRUE(folder);

    auto made = folder->make_folders("x/y/z");
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(root / "x/y/z"));
    // "sideways" exists and leads out, so the call must fail before it creates "new" on the far
    // side.
    auto refused = folder->make_folders("sideways/new");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EXDEV);
    EXPECT_FALSE(fs::exists(outside / "new"));

    // A read-only file and a link of the same name are replaced, not written through.
    test_support::write_file(root / "x/read-only", "old");
    // Without write permission the old file cannot simply be opened and overwritten by an ordinary
    // user; a new file has to take its name.
    fs::permissions(root / "x/read-only", fs::perms::owner_read);
    fs::create_symlink("../../outside/target", root / "x/y/link");
    auto x = folder->open_folder("x");
    auto y = folder->open_folder("x/y");
    ASSERT_TRUE(x && y);
    // The pairs hold pointers to the open handles, so x and y must stay alive through the loop; x
    // is used again below.
    for (auto [handle, name] : {std::pair{&*x, "read-only"}, std::pair{&*y, "link"}}) {
        auto file = downloader::ReplacementFile::create(*handle, name);
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(file->write("new"));
        ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(test_support::read_file(root / "x/read-only"), "new");
    // is_symlink looks at the entry itself, so it tells a replaced link from one that was
    // followed.
    EXPECT_FALSE(fs::is_symlink(root / "x/y/link"));
    EXPECT_EQ(test_support::read_file(root / "x/y/link"), "new");
    EXPECT_FALSE(fs::exists(outside / "target"));

    // An abandoned replacement leaves no temporary file behind.
    {
        // No commit follows, so the end of the block destroys the object with its content half
        // written.
        auto file = downloader::ReplacementFile::create(*x, "abandoned");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("half"));
    }
    // The two entries are "read-only" and the folder "y"; a third would be the temporary file or
    // "abandoned" itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "x"), fs::directory_iterator()), 2);
}

INSTANTIATE_TEST_SUITE_P(Resolution, FolderHandleTest,
                         ::testing::Values(BeneathResolution::automatic, BeneathResolution::walk),
                         [](const auto& param_info) {
                             // Gives the runs readable suffixes, so a failure shows which method
                             // it came from.
                             return param_info.param == BeneathResolution::automatic ? std::string("Kernel")
                                                                                     : std::string("Walk");
                         });

}  // namespace
