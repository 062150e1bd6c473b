// Which folders may hold the game, and the sentence that refuses each of the others.
#include "commands/location/location_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "private_mount.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using commands::location::LocationUse;
using platform::Platform;
using test_support::TempDir;

// A launcher data folder, an installed game and a few folders around them.
struct Places {
    // Members are set up in the order they are declared, so the root must stay first: the other
    // paths are built from it.
    TempDir root;
    fs::path data = root / "share" / "com.quorvin.launcher";
    fs::path install = root / "share" / "Quorvin" / "orvik";
    // The sizes 5 and 3 are the lengths of the texts written below. Copies made by with_game hold
    // other bytes of the same lengths and still pass as the game.
    downloader::FileMap verified = {{"orvik.bin", {5, "", ""}}, {"data/things.dat", {3, "", ""}}};

    Places() {
        test_support::write_file(data / "settings.json", "{}");
        test_support::write_file(install / "orvik.bin", "12345");
        test_support::write_file(install / "data" / "things.dat", "abc");
    }
};

struct CheckCase {
    const char* name;
    LocationUse use;
    // The text the player typed, given the places.
    std::function<std::string(Places&)> folder;
    // The expected refusal; empty: accepted.
    std::string_view refusal;
    // Kept last with a default so that only the macOS rows name a platform. The rules take it as a
    // value, so those rows do not need a Mac to run on.
    Platform platform = Platform::Linux;
};

class LocationRules : public testing::TestWithParam<CheckCase> {};

TEST_P(LocationRules, RefusesWithItsSentence) {
    const auto& row = GetParam();
    Places places;
    commands::location::LocationContext context{row.platform, places.data, places.install, &places.verified,
                                                row.use};
    // The row's function runs here, before the check sees its result, so the files and links it
    // makes are in place by then. It takes the places as an argument because the table is built
    // before any temporary folder exists.
    auto check = commands::location::check_install_location(row.folder(places), context);
    if (row.refusal.empty()) {
        // The text after the expectation is evaluated only when it fails, so the refusal is not
        // dereferenced while there is none.
        EXPECT_FALSE(check.refusal) << *check.refusal;
        EXPECT_GT(check.free_bytes, 0u);
    } else {
        ASSERT_TRUE(check.refusal) << check.folder;
        EXPECT_EQ(*check.refusal, row.refusal);
    }
}

// A game folder holding the game: its install folder with the verified files (sizes only), and a lock file.
fs::path with_game(const fs::path& folder) {
    test_support::write_file(folder / "orvik" / "orvik.bin", "54321");
    test_support::write_file(folder / "orvik" / "data" / "things.dat", "xyz");
    // A lock file beside the install folder must not count as one of the player's files, or a game
    // folder that was in use would be refused as not empty.
    test_support::write_file(folder / "update.lock", "");
    return folder;
}

using namespace commands::location;

// The rows run from the form of the path, through forbidden places, to what the folder holds and
// the rules for moving. Dots are resolved before judging: x/../game below the data folder is still
// inside it. A trailing slash changes nothing, so "/home/" is refused as the home folder itself.
// Choosing a folder that holds the whole game is accepted, while moving onto such a copy is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, LocationRules,
    testing::Values(
        CheckCase{"relative", LocationUse::choose, [](Places&) { return std::string("games/orvik"); },
                  kNotFullPathRefusal},
        CheckCase{"empty_text", LocationUse::choose, [](Places&) { return std::string(); },
                  kNotFullPathRefusal},
        CheckCase{"the_data_folder", LocationUse::choose, [](Places& p) { return p.data.string(); },
                  kInsideDataRefusal},
        CheckCase{"inside_data_with_dots", LocationUse::choose,
                  [](Places& p) { return (p.data / "x" / ".." / "game").string(); }, kInsideDataRefusal},
        CheckCase{"link_into_data", LocationUse::choose,
                  [](Places& p) {
                      // The last part, "game", does not exist, so the path cannot be resolved as a
                      // whole by asking the disk. The part that exists must be followed and the
                      // rest added to it, which puts innocent/game inside the data folder.
                      fs::create_directory_symlink(p.data, p.root / "innocent");
                      return (p.root / "innocent" / "game").string();
                  },
                  kInsideDataRefusal},
        CheckCase{"root", LocationUse::choose, [](Places&) { return std::string("/"); },
                  kSystemFolderRefusal},
        CheckCase{"below_usr", LocationUse::choose, [](Places&) { return std::string("/usr/local/games/q"); },
                  kSystemFolderRefusal},
        CheckCase{"proc", LocationUse::choose, [](Places&) { return std::string("/proc/self"); },
                  kSystemFolderRefusal},
        CheckCase{"home_itself", LocationUse::choose, [](Places&) { return std::string("/home/"); },
                  kSystemFolderRefusal},
        CheckCase{"mac_system", LocationUse::choose, [](Places&) { return std::string("/System/Quorvin"); },
                  kSystemFolderRefusal, Platform::MacOS},
        CheckCase{"mac_library", LocationUse::choose, [](Places&) { return std::string("/Library/Games/Q"); },
                  kSystemFolderRefusal, Platform::MacOS},
        CheckCase{"a_file", LocationUse::choose,
                  [](Places& p) {
                      test_support::write_file(p.root / "notes.txt", "mine");
                      return (p.root / "notes.txt").string();
                  },
                  kNotAFolderRefusal},
        CheckCase{"below_a_file", LocationUse::choose,
                  [](Places& p) {
                      // Nothing can exist below a file, so this must not be mistaken for a folder
                      // that is merely not there yet, which would be accepted.
                      test_support::write_file(p.root / "notes.txt", "mine");
                      return (p.root / "notes.txt" / "game").string();
                  },
                  kNotAFolderRefusal},
        CheckCase{"other_files", LocationUse::choose,
                  [](Places& p) {
                      test_support::write_file(p.root / "photos" / "cat.jpg", "meow");
                      return (p.root / "photos").string();
                  },
                  kNotEmptyRefusal},
        CheckCase{"part_of_the_game", LocationUse::choose,
                  [](Places& p) {
                      // The file present has the right size, but data/things.dat is missing. Part
                      // of the game does not prove that the folder holds it, so the folder counts
                      // as one with other files.
                      test_support::write_file(p.root / "half" / "orvik" / "orvik.bin", "12345");
                      return (p.root / "half").string();
                  },
                  kNotEmptyRefusal},
        CheckCase{"game_and_other_files", LocationUse::choose,
                  [](Places& p) {
                      // with_game returns its folder, so the extra file lands beside a complete
                      // game. One other file is enough for a refusal even then.
                      test_support::write_file(with_game(p.root / "copy") / "notes.txt", "mine");
                      return (p.root / "copy").string();
                  },
                  kNotEmptyRefusal},
        CheckCase{"holds_the_game", LocationUse::choose,
                  [](Places& p) { return with_game(p.root / "copy").string(); }, ""},
        CheckCase{"only_lock_files_left", LocationUse::move_to,
                  [](Places& p) {
                      test_support::write_file(p.root / "used" / "update.lock", "");
                      test_support::write_file(p.root / "used" / "game.lock", "");
                      return (p.root / "used").string();
                  },
                  ""},
        CheckCase{"empty_folder", LocationUse::choose,
                  [](Places& p) {
                      fs::create_directories(p.root / "empty");
                      return (p.root / "empty").string() + "/";
                  },
                  ""},
        CheckCase{"not_there_yet", LocationUse::choose,
                  [](Places& p) { return (p.root / "games" / "quorvin").string(); }, ""},
        CheckCase{"move_to_the_game_folder", LocationUse::move_to,
                  [](Places& p) { return p.install.parent_path().string(); }, kSameFolderRefusal},
        CheckCase{"move_into_itself", LocationUse::move_to,
                  [](Places& p) { return (p.install / "elsewhere").string(); }, kInsideInstallRefusal},
        CheckCase{"move_onto_a_copy", LocationUse::move_to,
                  [](Places& p) { return with_game(p.root / "copy").string(); }, kMoveTargetNotEmptyRefusal},
        CheckCase{"move_to_empty", LocationUse::move_to,
                  [](Places& p) { return (p.root / "games" / "quorvin").string(); }, ""}),
    [](const testing::TestParamInfo<CheckCase>& row) { return std::string(row.param.name); });

// macOS rules are values too: its applications folder is the player's to choose.
TEST(LocationRules, MacApplicationsIsNoSystemFolder) {
    Places places;
    commands::location::LocationContext context{Platform::MacOS, places.data, places.install,
                                                &places.verified, LocationUse::choose};
    auto check = commands::location::check_install_location("/Applications/Quorvin", context);
    // Only this one refusal is ruled out. The folder may be missing or closed to the user on the
    // machine that runs the test, so another refusal is possible; no refusal becomes the empty
    // text.
    EXPECT_NE(check.refusal.value_or(""), kSystemFolderRefusal);
}

TEST(LocationRules, HoldingTheGameIsToldWithTheFreeSpace) {
    Places places;
    commands::location::LocationContext context{Platform::Linux, places.data, places.install,
                                                &places.verified, LocationUse::choose};
    auto check =
        commands::location::check_install_location(with_game(places.root / "copy").string(), context);
    EXPECT_TRUE(check.holds_game);
    EXPECT_EQ(check.folder, places.root / "copy");
    // The folder on disk is the same as before; only the list to compare it with is gone. The
    // game's files then count like any others.
    context.verified_files = nullptr;
    check = commands::location::check_install_location((places.root / "copy").string(), context);
    EXPECT_EQ(check.refusal, std::string(kNotEmptyRefusal))
        << "without a verified manifest nothing proves the game";
}

// A folder the player cannot write: a read-only file system (which stops root too), or one without write
// permission for anyone else.
TEST(LocationRules, RefusesAFolderThePlayerCannotWrite) {
    Places places;
    const fs::path locked = places.root / "locked";
    fs::create_directories(locked);
    // Root passes permission checks, so taking write permission away would not stop it. A
    // read-only file system does, and where none can be mounted the test is skipped.
    if (::geteuid() == 0) {
        auto mounted = test_support::mount_private_tmpfs(locked, 1, true);
        if (!mounted) GTEST_SKIP() << "running as root and " << mounted.error();
    } else {
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    }
    commands::location::LocationContext context{Platform::Linux, places.data, places.install,
                                                &places.verified, LocationUse::choose};
    // The second folder does not exist, so whether it can be written depends on the nearest folder
    // above it that does.
    for (const fs::path& folder : {locked, locked / "game"}) {
        auto check = commands::location::check_install_location(folder.string(), context);
        EXPECT_EQ(check.refusal, std::string(kNotWritableRefusal)) << folder;
    }
    // A folder with something mounted on it cannot be removed, so this must come before the
    // temporary folder goes when places leaves scope. The loop uses expectations that do not end
    // the test, so this line is reached after a failed one too.
    test_support::unmount_private(locked);
}

}  // namespace
