// The safe-name rule on stored names and the file-system-like resolution behind the containment rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "downloader/archive/safe_path.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(SafeName, AcceptsOnlyNamesThatStayBelowTheirStart) {
    struct Case {
        // A std::string rather than a C string, because the last case holds a zero byte that would
        // otherwise end the name after "a".
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"client.bin", true},
        {"a/b/c.txt", true},
        {"a/../b", true},
        {"./a/./b", true},
        {"folder/", true},
        {"a/b/../../c", true},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"./../x", false},
        {"a\\..\\..\\x", false},
        {"/etc/x", false},
        {"\\share\\x", false},
        {"//server/share/x", false},
        {"C:/x", false},
        {"c:x", false},
        {std::string("a\0b", 3), false},
    };
    // What counts is the depth after every part, not just at the end: "a/b/../../c" goes 1, 2, 1,
    // 0, 1 and passes, while "a/../../x" reaches -1 and fails.
    for (const auto& c : cases) EXPECT_EQ(downloader::is_safe_name(c.name), c.safe) << c.name;
}

TEST(ResolveLikeFileSystem, FollowsExistingLinksAndTakesMissingPartsAsNames) {
    test_support::TempDir temp;
    auto root = downloader::real_location(temp / "root");
    ASSERT_TRUE(root);
    fs::create_directories(*root / "real/sub");
    // Makes "alias/.." mean `real`, the parent of the link's target. Cancelling the two parts as
    // text would give the root instead.
    fs::create_directory_symlink("real/sub", *root / "alias");
    // Leads out of the root on purpose: resolution only reports where a path ends up, and
    // is_within judges it afterwards.
    fs::create_directory_symlink(*root / "..", *root / "parent");
    // The two links point at each other, so a path through them has no location and the result is
    // empty.
    fs::create_symlink("loop2", *root / "loop1");
    fs::create_symlink("loop1", *root / "loop2");

    struct Case {
        std::vector<std::string> parts;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {{"alias", "..", "x"}, *root / "real/x"},        {{"missing", "..", "y"}, *root / "y"},
        {{"parent", "root", "z"}, *root / "z"},          {{"parent", "other"}, root->parent_path() / "other"},
        {{".", "real", ".", "sub"}, *root / "real/sub"}, {{"loop1", "x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto resolved = downloader::resolve_like_file_system(*root, c.parts);
        EXPECT_EQ(resolved, c.expected) << c.parts.front();
    }
    EXPECT_TRUE(downloader::is_within(*root, *root / "a"));
    EXPECT_TRUE(downloader::is_within(*root, *root));
    // "ab" begins with "a" as text but is a sibling, so paths must be compared part by part.
    EXPECT_FALSE(downloader::is_within(*root / "a", *root / "ab"));
    EXPECT_FALSE(downloader::is_within(*root, root->parent_path()));
}

}  // namespace
