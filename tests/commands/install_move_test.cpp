// Moving an installed game: one rename on one file system; across two, a copy checked against the verified
// manifest, cut off at each step, after which the restart logic leaves exactly one complete install, the one
// the record names.
#include "commands/location/install_move.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "commands/config/config.h"
#include "commands/location/location_check.h"
#include "commands/location/location_commands.h"
#include "downloader/inventory/hash_file.h"
#include "lib/command_router.h"
#include "platform/folders.h"
#include "platform/install_location.h"
#include "private_mount.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using commands::location::MoveStep;
using test_support::TempDir;

// An installed client: the files the verified manifest lists, an HD map file it does not list, a link inside
// the app folder and an empty folder.
struct Install {
    downloader::FileMap files;

    void write(const fs::path& folder) {
        put(folder, "orvik", std::string(300000, 'o'));
        put(folder, "data/things.dat", "things");
        put(folder, "data/sprites/a.spr", std::string(70000, 'a'));
        test_support::write_file(folder / "data" / "hdmap" / "map-1.bin", "hd map, listed elsewhere");
        fs::create_directory_symlink("sprites", folder / "data" / "current");
        fs::create_directories(folder / "logs");
        fs::permissions(folder / "orvik", fs::perms::owner_exec, fs::perm_options::add);
    }

    void put(const fs::path& folder, const std::string& relative, const std::string& content) {
        test_support::write_file(folder / relative, content);
        files[relative] = {content.size(), *downloader::hash_file(folder / relative), ""};
    }
};

// Every listed file with its MD5, the unlisted file, the link as a link and the executable bit.
::testing::AssertionResult is_complete_install(const fs::path& folder, const downloader::FileMap& files) {
    for (const auto& [relative, entry] : files) {
        auto digest = downloader::hash_file(folder / relative);
        if (!digest || *digest != entry.hash)
            return ::testing::AssertionFailure() << relative << " in " << folder;
    }
    if (test_support::read_file(folder / "data" / "hdmap" / "map-1.bin") != "hd map, listed elsewhere")
        return ::testing::AssertionFailure() << "the HD map file is missing in " << folder;
    if (!fs::is_symlink(folder / "data" / "current") ||
        fs::read_symlink(folder / "data" / "current") != "sprites")
        return ::testing::AssertionFailure() << "the link was not kept in " << folder;
    if ((fs::status(folder / "orvik").permissions() & fs::perms::owner_exec) == fs::perms::none)
        return ::testing::AssertionFailure() << "the client lost its executable bit in " << folder;
    if (!fs::is_directory(folder / "logs"))
        return ::testing::AssertionFailure() << "no empty folder in " << folder;
    return ::testing::AssertionSuccess();
}

bool gone_or_empty(const fs::path& folder) {
    return !fs::exists(fs::symlink_status(folder)) || fs::is_empty(folder);
}

class MoveFixture : public testing::Test {
  protected:
    TempDir root_;
    fs::path data_ = root_ / "share" / "com.quorvin.launcher";
    fs::path from_ = root_ / "share" / "Quorvin" / "orvik";
    Install install_;

    void SetUp() override {
        fs::create_directories(data_);
        install_.write(from_);
    }

    commands::location::MovePlan plan_to(const fs::path& to) {
        return {from_, to, data_, from_, &install_.files};
    }

    fs::path recorded() {
        auto chosen = platform::read_install_location(data_);
        EXPECT_TRUE(chosen) << chosen.error();
        return chosen && *chosen ? platform::install_dir_in(**chosen) : from_;
    }

    // After the restart logic: exactly one complete install, at the recorded folder, and no journal.
    void expect_one_install(const fs::path& expected, const fs::path& other) {
        EXPECT_EQ(recorded(), expected);
        EXPECT_TRUE(is_complete_install(expected, install_.files));
        EXPECT_TRUE(gone_or_empty(other)) << other;
        EXPECT_FALSE(fs::exists(data_ / "install_move.json"));
    }
};

// A step callback that cuts the move off the first time `cut` is reached.
commands::location::MoveStepHook cut_at(MoveStep cut) {
    return [cut](MoveStep step) { return step != cut; };
}

TEST_F(MoveFixture, OnOneFileSystemTheFolderIsRenamed) {
    const fs::path to = root_ / "games" / "quorvin" / "orvik";
    std::vector<MoveStep> steps;
    auto moved = commands::location::move_install_folder(plan_to(to), [&](MoveStep step) {
        steps.push_back(step);
        return true;
    });
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(steps, (std::vector{MoveStep::journal_written, MoveStep::renamed, MoveStep::switched}));
    expect_one_install(to, from_);

    // And back to the default, which is recorded as no choice at all.
    moved = commands::location::move_install_folder({to, from_, data_, from_, &install_.files});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_FALSE(fs::exists(data_ / "install_location.json"));
    expect_one_install(from_, to);
}

// A paused download's partial archive follows the game within one file system; a temp folder already in the
// new game folder is never replaced.
TEST_F(MoveFixture, APausedDownloadGoesAlongWithinOneFileSystem) {
    const fs::path old_temp = from_.parent_path() / "temp";
    for (bool new_folder_has_temp : {false, true}) {
        SCOPED_TRACE(new_folder_has_temp ? "a temp folder waits there" : "no temp folder there");
        const fs::path to = root_ / (new_folder_has_temp ? "b" : "a") / "quorvin" / "orvik";
        const fs::path new_temp = to.parent_path() / "temp";
        test_support::write_file(old_temp / "client.zip", "the first half");
        if (new_folder_has_temp) test_support::write_file(new_temp / "other.zip", "someone else's");
        ASSERT_TRUE(commands::location::move_install_folder(plan_to(to)));
        EXPECT_FALSE(fs::exists(old_temp));
        if (new_folder_has_temp) {
            EXPECT_FALSE(fs::exists(new_temp / "client.zip"));
            EXPECT_EQ(test_support::read_file(new_temp / "other.zip"), "someone else's");
        } else {
            EXPECT_EQ(test_support::read_file(new_temp / "client.zip"), "the first half");
        }
        ASSERT_TRUE(commands::location::move_install_folder({to, from_, data_, from_, &install_.files}));
        fs::remove_all(from_.parent_path() / "temp");
    }
}

class RenameCut : public MoveFixture, public testing::WithParamInterface<MoveStep> {};

TEST_P(RenameCut, RestartLeavesOneInstall) {
    const fs::path to = root_ / "games" / "quorvin" / "orvik";
    auto moved = commands::location::move_install_folder(plan_to(to), cut_at(GetParam()));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), commands::location::kMoveInterruptedError);
    ASSERT_TRUE(commands::location::finish_interrupted_move(data_, from_));
    if (GetParam() == MoveStep::journal_written) {
        expect_one_install(from_, to);
        EXPECT_FALSE(fs::exists(root_ / "games")) << "the folders made for the move go with the rollback";
    } else {
        expect_one_install(to, from_);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, RenameCut,
                         testing::Values(MoveStep::journal_written, MoveStep::renamed, MoveStep::switched));

// The target on a tmpfs of this test's own, so the move has to copy.
class CopyFixture : public MoveFixture {
  protected:
    fs::path disk_ = root_ / "other-disk";

    void SetUp() override {
        MoveFixture::SetUp();
        fs::create_directories(disk_);
        auto mounted = test_support::mount_private_tmpfs(disk_, 64);
        if (!mounted) GTEST_SKIP() << "no second file system for the copy: " << mounted.error();
    }
    void TearDown() override { test_support::unmount_private(disk_); }
};

struct CutCase {
    const char* name;
    MoveStep step;
    int occurrence;  // which time the step is reached (file_copied comes once a file)
    bool new_folder_wins;
};

class CopyCut : public CopyFixture, public testing::WithParamInterface<CutCase> {};

TEST_P(CopyCut, RestartLeavesExactlyOneCompleteInstall) {
    const auto& row = GetParam();
    const fs::path to = disk_ / "games" / "quorvin" / "orvik";
    int reached = 0;
    auto moved = commands::location::move_install_folder(
        plan_to(to), [&](MoveStep step) { return step != row.step || ++reached != row.occurrence; });
    ASSERT_FALSE(moved) << "the cut was never reached";
    EXPECT_EQ(moved.error(), commands::location::kMoveInterruptedError);
    EXPECT_TRUE(fs::exists(data_ / "install_move.json"));
    // Even before the restart logic runs, the record names a complete install, and the old copy is whole
    // until the record has moved on.
    EXPECT_TRUE(is_complete_install(recorded(), install_.files));
    if (row.step != MoveStep::old_removed) {
        EXPECT_TRUE(is_complete_install(from_, install_.files));
    }

    auto finished = commands::location::finish_interrupted_move(data_, from_);
    ASSERT_TRUE(finished) << finished.error();
    if (row.new_folder_wins) {
        expect_one_install(to, from_);
    } else {
        expect_one_install(from_, to);
        EXPECT_FALSE(fs::exists(disk_ / "games")) << "the folders made for the move go with the rollback";
    }
    EXPECT_TRUE(commands::location::finish_interrupted_move(data_, from_))
        << "a second restart finds nothing to do";
}

INSTANTIATE_TEST_SUITE_P(Steps, CopyCut,
                         testing::Values(CutCase{"journal_written", MoveStep::journal_written, 1, false},
                                         CutCase{"first_file_copied", MoveStep::file_copied, 1, false},
                                         CutCase{"third_file_copied", MoveStep::file_copied, 3, false},
                                         CutCase{"copied", MoveStep::copied, 1, false},
                                         CutCase{"verified", MoveStep::verified, 1, false},
                                         CutCase{"switched", MoveStep::switched, 1, true},
                                         CutCase{"old_removed", MoveStep::old_removed, 1, true}),
                         [](const testing::TestParamInfo<CutCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(CopyFixture, AcrossFileSystemsTheCopyIsCheckedThenTheOldOneGoes) {
    const fs::path to = disk_ / "quorvin" / "orvik";
    fs::create_directories(to);  // an empty folder the player made
    std::vector<std::string> phases;
    auto moved = commands::location::move_install_folder(
        plan_to(to), {}, [&](std::string_view phase, std::uint64_t done, std::uint64_t total) {
            if (phases.empty() || phases.back() != phase) phases.emplace_back(phase);
            EXPECT_LE(done, total);
        });
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(phases, (std::vector<std::string>{"copy", "verify"}));
    expect_one_install(to, from_);
}

// Across file systems the partial archive is not carried over but deleted, so no gigabytes stay behind on the
// old disk where no run looks.
TEST_F(CopyFixture, APausedDownloadIsNotLeftOnTheOldDisk) {
    const fs::path old_temp = from_.parent_path() / "temp";
    test_support::write_file(old_temp / "client.zip", "the first half");
    const fs::path to = disk_ / "quorvin" / "orvik";
    ASSERT_TRUE(commands::location::move_install_folder(plan_to(to)));
    EXPECT_FALSE(fs::exists(old_temp));
    EXPECT_FALSE(fs::exists(to.parent_path() / "temp"));
    expect_one_install(to, from_);
}

// A copy that does not hold the verified bytes (here: the installed file was damaged) is never switched to.
TEST_F(CopyFixture, ACopyThatDiffersFromTheManifestIsRolledBack) {
    test_support::write_file(from_ / "data" / "things.dat", "THINGS");
    const fs::path to = disk_ / "quorvin" / "orvik";
    fs::create_directories(to);
    auto moved = commands::location::move_install_folder(plan_to(to));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), std::string(commands::location::kCopyMismatchError) + "data/things.dat");
    EXPECT_EQ(recorded(), from_);
    EXPECT_TRUE(fs::is_directory(to)) << "a folder the player made stays";
    EXPECT_TRUE(fs::is_empty(to));
    EXPECT_EQ(test_support::read_file(from_ / "data" / "things.dat"), "THINGS");
    EXPECT_FALSE(fs::exists(data_ / "install_move.json"));
}

TEST_F(CopyFixture, WithoutAVerifiedManifestNothingIsCopied) {
    const fs::path to = disk_ / "quorvin" / "orvik";
    auto moved = commands::location::move_install_folder({from_, to, data_, from_, nullptr});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), commands::location::kNotVerifiedForCopyError);
    EXPECT_FALSE(fs::exists(to));
    expect_one_install(from_, to);
}

// Through the commands: the choice before the first install, which every folder lookup follows, the refusal
// once a game is installed, the move, and a journal left by a crash that the next launcher settles.
class LocationCommands : public testing::Test {
  protected:
    TempDir root_;
    test_support::ScopedEnv home_{"HOME", root_.path().c_str()};
    test_support::ScopedEnv data_env_{"XDG_DATA_HOME", (root_ / "share").c_str()};
    fs::path data_ = root_ / "share" / "com.quorvin.launcher";
    fs::path default_ = root_ / "share" / "Quorvin" / "orvik";

    static void SetUpTestSuite() {
        platform::select_platform(platform::Platform::Linux);
        static std::once_flag once;
        // A client name no other test starts: a move is refused while a process of that name runs, and the
        // suites run side by side.
        std::call_once(once, [] {
            commands::config::init_config(R"({"CLIENTS": {"linux": {"OpenGL": "orvik-move-test"}}})");
        });
    }
};

TEST_F(LocationCommands, ChooseThenMove) {
    const fs::path chosen = root_ / "games" / "quorvin";
    auto answer = commands::location::set_install_location(chosen.string());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["path"], chosen.string());
    EXPECT_EQ((*answer)["install_dir"], (chosen / "orvik").string());
    EXPECT_EQ((*answer)["is_default"], false);
    EXPECT_EQ((*answer)["installed"], false);
    EXPECT_EQ(platform::client_install_dir(), chosen / "orvik");

    test_support::write_file(chosen / "orvik" / "orvik", "client");
    auto refused = commands::location::set_install_location((root_ / "elsewhere").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), commands::location::kAlreadyInstalledRefusal);
    auto check = commands::location::check_install_location((root_ / "photos").string());
    ASSERT_TRUE(check);
    EXPECT_EQ((*check)["ok"], true);

    // Back to the default game folder, which holds only the lock file an earlier command left there.
    runtime::NullEventSink events;
    auto moved = commands::location::move_install(default_.parent_path().string(), events);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ((*moved)["is_default"], true);
    EXPECT_EQ((*moved)["path"], default_.parent_path().string());
    EXPECT_EQ((*moved)["installed"], true);
    EXPECT_EQ(test_support::read_file(default_ / "orvik"), "client");
    EXPECT_FALSE(fs::exists(chosen / "orvik"));
    EXPECT_FALSE(fs::exists(data_ / "install_location.json"));

    auto inside = commands::location::move_install((data_ / "game").string(), events);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error(), commands::location::kInsideDataRefusal);
}

TEST_F(LocationCommands, ANewRouterSettlesAMoveCutOffByACrash) {
    test_support::write_file(default_ / "orvik", "client");
    const fs::path to = root_ / "games" / "quorvin" / "orvik";
    auto moved = commands::location::move_install_folder({default_, to, data_, default_, nullptr},
                                                         cut_at(MoveStep::switched));
    ASSERT_FALSE(moved);
    runtime::NullEventSink events;
    { launcher_lib::CommandRouter router(events, 1); }
    EXPECT_FALSE(fs::exists(data_ / "install_move.json"));
    EXPECT_EQ(platform::client_install_dir(), to);
    EXPECT_EQ(test_support::read_file(to / "orvik"), "client");
}

}  // namespace
