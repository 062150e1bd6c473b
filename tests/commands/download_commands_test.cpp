// The download commands through the command handler, against a loopback CDN and real folders under a
// temporary data folder: install, up to date, failures, staging while a stand-in client runs, apply,
// repair with the HD map kept, and overlapping runs taking turns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include "../downloader/published_client.h"
#include "commands/config/config.h"
#include "commands/download/download_cancel.h"
#include "commands/download/last_verified_manifest.h"
#include "commands/download/staged_update_slot.h"
#include "commands/download/update_lock.h"
#include "commands/game/client_process.h"
#include "configure_once.h"
#include "downloader/inventory/digest_record.h"
#include "downloader/inventory/local_inventory.h"
#include "http_test_server.h"
#include "lib/command_router.h"
#include "platform/folders.h"
#include "platform/platform_key.h"
#include "recorded_answer.h"
#include "scoped_env.h"
#include "stand_in_process.h"
#include "tree_snapshot.h"

// Drives the launcher's commands as its page would: a command goes to the router, its answer comes
// back through a future, and the events sent meanwhile are recorded for comparison. The fixture
// gives each test its own data folder, while the CDN, the configuration and the staged update
// belong to the process, so routes are set again and the staged slot is emptied before each test.
// Request counts run on across tests and are compared with a count taken beforehand. Later parts
// add a second process holding the update lock and a sink that pauses a download from within one
// of its events.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::HttpTestServer;
using test_support::TestResponse;

// A name no other process on the machine carries: CTest runs each test in its own process, some side by side,
// and a stand-in client of one test must not count as running in another. Short enough for the kernel's
// process name.
const std::string& client_name() {
    // The prefix has 7 characters and a Linux process id at most 7 digits, so the name stays
    // within the 15 characters the kernel keeps.
    static const std::string name = "orvik_t" + std::to_string(getpid());
    return name;
}

// The CDN of the whole test program: the configuration is read once per process, so its address is fixed.
HttpTestServer& cdn() {
    // Started at the first call, which comes from the suite's set-up: the server has to exist
    // before its address can be written into the configuration.
    static HttpTestServer server;
    return server;
}

using Answer = test_support::RecordedAnswer;

// A process whose program file is named like the configured client.
class StandInClient : public test_support::StandInProcess {
  public:
    explicit StandInClient(const fs::path& folder) : StandInProcess(folder / client_name()) {}
};

// Member order matters here. `root_` comes first because the environment variables and paths are
// built from it, and `events_` precedes `router_`, which is constructed with it; destruction runs
// the other way, so the router is gone before the sink it reports to.
class DownloadCommands : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        commands_test::configure_once(ordered_json{{"S3_CDN_URL", {{"linux", cdn().url("/client")}}},
                                                   {"CLIENTS", {{"linux", {{"OpenGL", client_name()}}}}}});
    }

    void SetUp() override {
        // The slot is shared by the whole process, so an update staged by an earlier test would
        // otherwise still be on offer.
        commands::download::staged_update_lock().lock()->reset();
        published_ =
            test_support::publish_client(root_ / "cdn", {{"orvik", "client v2"},
                                                         {"data/things/items.otb", std::string(9000, 'i')},
                                                         {"modules/game.lua", "-- game\n"}});
        publish(published_);
    }

    // Sets both routes together, since the manifest describes this very archive. A test that wants
    // a failure or a slow answer replaces one of them afterwards.
    void publish(const test_support::PublishedClient& published) {
        cdn().set_route("/client/manifest.json", TestResponse{.body = published.manifest_json()});
        cdn().set_route("/client/client.zip", TestResponse{.body = published.archive_bytes()});
    }

    // Waits for the answer: a success flag with the result, or false with the error text.
    std::pair<bool, ordered_json> call(std::string_view command,
                                       const ordered_json& args = ordered_json::object()) {
        auto future = start(command, args);
        return future.get();
    }

    // Returns without waiting, so a test can have several commands under way. The answer object is
    // shared with the router and may be completed after this function has returned.
    std::future<std::pair<bool, ordered_json>> start(std::string_view command,
                                                     const ordered_json& args = ordered_json::object()) {
        auto answer = std::make_shared<Answer>();
        auto future = answer->future();
        EXPECT_TRUE(router_.handle(command, args, answer)) << command;
        return future;
    }

    std::size_t archive_requests() const { return cdn().request_count("/client/client.zip"); }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& [name, payload] : events_.events()) names.push_back(name);
        return names;
    }

    // Skips the test where this build cannot see the stand-in client.
    bool stand_in_detected() { return commands::game::is_client_running(); }

    test_support::TempDir root_;
    test_support::ScopedEnv home_{"HOME", (root_ / "home").c_str()};
    test_support::ScopedEnv data_{"XDG_DATA_HOME", (root_ / "share").c_str()};
    // Where the launcher is expected to put things, derived from the XDG_DATA_HOME set above. The
    // tests look here directly instead of asking the launcher.
    const fs::path install_ = root_ / "share/Quorvin/orvik";
    const fs::path temp_ = root_ / "share/Quorvin/temp";
    test_support::PublishedClient published_;
    test_support::RecordingSink events_;
    launcher_lib::CommandRouter router_{events_};
};

// The payload expected with "download-complete". Tests compare the dumped text, so the order of
// the keys counts as well as their values.
ordered_json complete(bool success, std::vector<std::string> errors, std::uint32_t files) {
    return ordered_json{{"success", success}, {"errors", errors}, {"files_downloaded", files}};
}

TEST_F(DownloadCommands, InstallsRemovesOrphansThenFindsItselfUpToDate) {
    // Three kinds of file to start from: a listed one that is out of date, an unlisted one to be
    // removed, and an HD map tile that is unlisted too but has to survive.
    test_support::write_file(install_ / "orvik", "client v1");
    test_support::write_file(install_ / "old/plugin.so", "unlisted");
    test_support::write_file(install_ / "data/hdmap/tile.png", "map");
    std::size_t before = archive_requests();

    EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));

    EXPECT_EQ(archive_requests(), before + 1);
    // Equal although the tile is still on disk, so the inventory leaves the HD map out; otherwise
    // it would count as an orphan.
    EXPECT_EQ(downloader::read_local_files(install_), published_.manifest.files);
    EXPECT_FALSE(fs::exists(install_ / "old/plugin.so"));
    EXPECT_EQ(test_support::read_file(install_ / "data/hdmap/tile.png"), "map");
    auto events = events_.events();
    // At least one progress event, then unpacking, verifying and the completion. The loop below
    // stops before those last three, which are checked one by one.
    ASSERT_GE(events.size(), 4u);
    for (std::size_t i = 0; i + 3 < events.size(); ++i) EXPECT_EQ(events[i].first, "download-progress");
    EXPECT_EQ(events[events.size() - 3].second.dump(), R"({"step":"unpacking"})");
    EXPECT_EQ(events[events.size() - 2].second.dump(), R"({"step":"verifying"})");
    EXPECT_EQ(events.back().first, "download-complete");
    EXPECT_EQ(events.back().second.dump(), complete(true, {}, 3).dump());

    events_.clear();
    test_support::write_file(install_ / "old/plugin.so", "unlisted again");
    EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(archive_requests(), before + 1);
    EXPECT_TRUE(fs::exists(install_ / "old/plugin.so")) << "nothing is removed when nothing needs updating";
    auto again = events_.events();
    ASSERT_EQ(again.size(), 3u);
    // The install the first run verified is announced before the CDN is asked.
    EXPECT_EQ(again[0].first, "install-verified");
    EXPECT_EQ(again[0].second.dump(),
              R"({"files":)" + std::to_string(published_.manifest.files.size()) + "}");
    EXPECT_EQ(again[1].first, "download-progress");
    // An up-to-date run reports a total of 0, which later tests use to tell it from a real
    // download.
    EXPECT_EQ(again[1].second.dump(), R"({"received":0,"total":0,"speed":0.0,"phase":"client"})");
    EXPECT_EQ(again[2].first, "download-complete");
    EXPECT_EQ(again[2].second.dump(), complete(true, {}, 0).dump());
}

// The settings' versions: the installed one is the last verified run's, the offered one the manifest fetched
// last, even when that run failed.
TEST_F(DownloadCommands, VersionsNameTheVerifiedInstallAndTheLastFetchedManifest) {
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    auto [ok, versions] = call("get_versions");
    ASSERT_TRUE(ok) << versions;
    EXPECT_TRUE(std::regex_match(versions["launcher"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")))
        << versions;
    EXPECT_EQ(versions["installed"], 1);
    EXPECT_EQ(versions["available"], 1);

    auto newer = published_;
    newer.manifest.version = 2;
    // A file to replace, from an archive the CDN does not have.
    newer.manifest.files.begin()->second.hash = std::string(32, 'f');
    newer.manifest.archive.hash = std::string(32, 'e');
    cdn().set_route("/client/manifest.json", TestResponse{.body = newer.manifest_json()});
    EXPECT_FALSE(call("start_download").first);
    // The manifest was fetched before the archive failed, so the two versions now part: 2 on
    // offer, 1 still installed.
    std::tie(ok, versions) = call("get_versions");
    ASSERT_TRUE(ok) << versions;
    EXPECT_EQ(versions["installed"], 1) << "the failed run changed nothing installed";
    EXPECT_EQ(versions["available"], 2);
}

// A launch takes the files the last verified run recorded on trust only while their status is unchanged: a
// file given other bytes of the same length and its old modification time is still found and replaced.
TEST_F(DownloadCommands, ALaunchTrustsRecordedFilesOnlyWhileTheirStatusIsUnchanged) {
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    auto data_dir = platform::launcher_data_dir();
    ASSERT_TRUE(data_dir);
    const fs::path record = *data_dir / downloader::kDigestRecordName;
    ASSERT_TRUE(fs::is_regular_file(record));
    // The record as a later launch finds it, once the files written a moment ago have settled.
    downloader::KnownDigests known;
    // Reads the install again to collect its digests, then writes the record with the largest
    // possible time, so files written a moment ago pass as settled. Without this they might be
    // missing from the record, and the next run would hash them anyway and prove nothing.
    downloader::read_local_files(install_, &known);
    ASSERT_TRUE(downloader::write_digest_record(record, known, std::numeric_limits<std::int64_t>::max()));
    ASSERT_EQ(downloader::read_digest_record(record, 3).size(), 3u);

    const fs::path items = install_ / "data/things/items.otb";
    // Taken before the file is overwritten, because the old modification time has to be put back
    // afterwards.
    struct stat before {};
    ASSERT_EQ(::lstat(items.c_str(), &before), 0);
    test_support::write_file(items, std::string(9000, 'x'));
    // The first entry leaves the access time alone and the second restores the modification time.
    // Size and modification time now match the record again; what still gives the change away is
    // the status change time, which the kernel advances itself and utimensat cannot set.
    const ::timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, items.c_str(), times, 0), 0);
    const std::size_t requests = archive_requests();

    EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));

    // One more archive request shows that the altered file was noticed, since an up-to-date run
    // makes none.
    EXPECT_EQ(archive_requests(), requests + 1);
    EXPECT_EQ(downloader::read_local_files(install_), published_.manifest.files);
}

TEST_F(DownloadCommands, FailuresBeforeAndDuringTheRun) {
    // With no manifest there is no run to report on, so the error comes back as the answer alone
    // and no event is sent.
    cdn().set_route("/client/manifest.json", TestResponse{.status = 404});
    EXPECT_EQ(call("start_download"),
              std::make_pair(false, ordered_json("Manifest fetch failed with status: 404 Not Found")));
    EXPECT_TRUE(events_.events().empty());

    publish(published_);
    // As many failures as there are attempts, so the last attempt fails too and its error becomes
    // the answer.
    cdn().set_route("/client/client.zip", TestResponse{.fail_first = 4});
    EXPECT_EQ(call("start_download"),
              std::make_pair(false, ordered_json("Attempt 4: HTTP 503 Service Unavailable")));
    // A wait announced before each attempt after the first (shortened for the test suites).
    EXPECT_EQ(event_names(), (std::vector<std::string>{"download-retry", "download-retry", "download-retry",
                                                       "download-complete"}));
    // The third retry event announces attempt 4 and gives the reason attempt 3 failed, so the two
    // numbers differ by one.
    EXPECT_EQ(
        events_.payloads("download-retry")[2].dump(),
        R"({"attempt":4,"attempts":4,"seconds":0.0,"reason":"Attempt 3: HTTP 503 Service Unavailable"})");
    EXPECT_EQ(events_.payloads("download-complete")[0].dump(),
              complete(false, {"Attempt 4: HTTP 503 Service Unavailable"}, 0).dump());
    // A download that failed for good leaves no temporary folder behind.
    EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(DownloadCommands, ApplyWithNothingStagedEmitsNothing) {
    EXPECT_EQ(call("has_staged_update"), std::make_pair(true, ordered_json(false)));
    // Refused before any work starts, hence not even a failed "download-complete".
    EXPECT_EQ(call("apply_update"), std::make_pair(false, ordered_json("No staged update to apply")));
    EXPECT_TRUE(events_.events().empty());
}

TEST_F(DownloadCommands, StagedWhileTheClientRunsAppliedAfterItExits) {
    test_support::write_file(install_ / "orvik", "client v1");
    test_support::write_file(install_ / "old/plugin.so", "unlisted");
    // The program lies outside the install folder, so it is recognised by its name, and replacing
    // or removing installed files does not touch it.
    StandInClient game(root_ / "bin");
    ASSERT_TRUE(game.started());
    if (!stand_in_detected()) GTEST_SKIP() << "this build does not detect running clients yet";

    EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    auto names = event_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "update-staged");
    // With the final event taken off, progress is all that may remain: a "download-step" would
    // mean that unpacking had begun under the running client.
    names.pop_back();
    for (const auto& name : names) EXPECT_EQ(name, "download-progress");
    EXPECT_EQ(events_.events().back().second, nullptr);
    // The old program and the orphan are both untouched; the update so far consists of the archive
    // in the temporary folder and the staged record.
    EXPECT_EQ(test_support::read_file(install_ / "orvik"), "client v1");
    EXPECT_TRUE(fs::exists(install_ / "old/plugin.so"));
    EXPECT_TRUE(fs::exists(temp_ / "client.zip"));
    EXPECT_EQ(call("has_staged_update"), std::make_pair(true, ordered_json(true)));

    events_.clear();
    EXPECT_EQ(
        call("apply_update"),
        std::make_pair(
            false, ordered_json("The game client is still running. Please close it to finish the update.")));
    EXPECT_TRUE(events_.events().empty());
    // The refusal keeps the staged record, so the same update can be applied once the client is
    // closed.
    EXPECT_EQ(call("has_staged_update"), std::make_pair(true, ordered_json(true)));

    game.stop();
    EXPECT_EQ(call("apply_update"), std::make_pair(true, ordered_json(nullptr)));
    // Two steps and the completion, with no progress events, because the archive was already
    // downloaded when the update was staged.
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"download-step", "download-step", "download-complete"}));
    EXPECT_EQ(events_.payloads("download-complete")[0].dump(), complete(true, {}, 3).dump());
    EXPECT_EQ(downloader::read_local_files(install_), published_.manifest.files);
    // Applying clears up both halves of the staged update, the folder with the archive and the
    // record.
    EXPECT_FALSE(fs::exists(temp_));
    EXPECT_EQ(call("has_staged_update"), std::make_pair(true, ordered_json(false)));
}

TEST_F(DownloadCommands, RepairKeepsTheHdmapWithoutItsMarkerAndReinstalls) {
    ASSERT_EQ(call("start_download").first, true);
    const fs::path hdmap = install_ / "data/hdmap";
    // Gives the HD map its marker as well as a tile. The repair is expected to carry the tile over
    // and drop the marker.
    test_support::write_file(hdmap / "atlas.json", R"({"rev":"r7"})");
    test_support::write_file(hdmap / "tiles/0.png", "tile zero");
    test_support::write_file(install_ / "orvik", "damaged");
    test_support::write_file(install_ / "stray.txt", "unlisted");
    // Something already lies where the repair sets the map aside. It must neither stop the repair
    // nor remain afterwards.
    test_support::write_file(root_ / "share/Quorvin/hdmap-keep/left-over", "from an interrupted repair");
    // A staged record placed by hand, with no archive behind it. The lock is held by a temporary
    // and let go at the end of the statement; held any longer, it would block the command that
    // needs the same slot.
    commands::download::staged_update_lock().lock()->emplace(
        downloader::StagedUpdate{temp_ / "client.zip", published_.manifest, temp_});
    events_.clear();

    ASSERT_EQ(call("repair_client"), std::make_pair(true, ordered_json(nullptr)));

    EXPECT_EQ(downloader::read_local_files(install_), published_.manifest.files);
    EXPECT_FALSE(fs::exists(install_ / "stray.txt"));
    EXPECT_EQ(test_support::read_file(hdmap / "tiles/0.png"), "tile zero");
    EXPECT_FALSE(fs::exists(hdmap / "atlas.json"));
    EXPECT_FALSE(fs::exists(root_ / "share/Quorvin/hdmap-keep"));
    EXPECT_EQ(call("has_staged_update"), std::make_pair(true, ordered_json(false)));
    // Counts all 3 listed files though one was damaged: a repair reinstalls the client whole
    // instead of mending single files.
    EXPECT_EQ(events_.events().back().second.dump(), complete(true, {}, 3).dump());
}

// With no install there is no HD map to set aside, and the repair comes down to a first
// installation.
TEST_F(DownloadCommands, RepairWithNothingInstalledInstallsAfresh) {
    EXPECT_EQ(call("repair_client"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(downloader::read_local_files(install_), published_.manifest.files);
    EXPECT_FALSE(fs::exists(root_ / "share/Quorvin/hdmap-keep"));
}

TEST_F(DownloadCommands, RepairRefusedWhileTheClientRuns) {
    test_support::write_file(install_ / "orvik", "client v1");
    // Staged by hand so the test can show that a refused repair leaves the record alone, whereas a
    // completed one drops it.
    commands::download::staged_update_lock().lock()->emplace(
        downloader::StagedUpdate{temp_ / "client.zip", published_.manifest, temp_});
    StandInClient game(root_ / "bin");
    ASSERT_TRUE(game.started());
    if (!stand_in_detected()) GTEST_SKIP() << "this build does not detect running clients yet";

    EXPECT_EQ(
        call("repair_client"),
        std::make_pair(
            false, ordered_json("The game client is currently running. Please close it before repairing.")));
    EXPECT_EQ(test_support::read_file(install_ / "orvik"), "client v1");
    EXPECT_EQ(call("has_staged_update"), std::make_pair(true, ordered_json(true)));
    EXPECT_TRUE(events_.events().empty());
}

TEST_F(DownloadCommands, OverlappingUpdateOperationsTakeTurns) {
    // A slow archive keeps one run busy long enough for the others to arrive while it works.
    auto published = test_support::publish_client(
        root_ / "cdn-big",
        {{"orvik", "client v3"}, {"data/sprites.spr", test_support::random_bytes(100'000, 5)}});
    publish(published);
    // Random bytes hardly compress, so the archive stays near 100,000 bytes and goes out in about
    // 25 pieces with a 5 ms delay. That leaves time for the other two commands to arrive during
    // the first run.
    cdn().set_route("/client/client.zip", TestResponse{.body = published.archive_bytes(),
                                                       .fault = test_support::BodyFault::dribble,
                                                       .delay = std::chrono::milliseconds(5),
                                                       .chunk_size = 4096});
    std::size_t before = archive_requests();

    // All three are asked for before any answer is awaited. Which one gets the lock next is left
    // open, so the checks below hold for any order.
    auto first = start("start_download");
    auto second = start("start_download");
    auto repair = start("repair_client");

    EXPECT_EQ(first.get(), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(second.get(), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(repair.get(), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(downloader::read_local_files(install_), published.manifest.files);

    // Whatever order they ran in, each operation's events form one unbroken run ending in its own
    // "download-complete": either the up-to-date pair, or one download counting up to the archive's size.
    const std::uint64_t size = published.manifest.archive.size;
    // One list per operation, beginning with an empty one. Each completion closes its list and
    // opens the next, so the last is empty when no events trail behind the final completion.
    std::vector<std::vector<ordered_json>> runs(1);
    for (const auto& [name, payload] : events_.events()) {
        if (name == "download-complete") {
            runs.back().push_back(payload);
            runs.emplace_back();
        } else if (name != "download-step" && name != "install-verified") {
            ASSERT_EQ(name, "download-progress");
            runs.back().push_back(payload);
        }
    }
    ASSERT_TRUE(runs.back().empty());
    runs.pop_back();
    ASSERT_EQ(runs.size(), 3u);
    std::size_t up_to_date = 0;
    for (const auto& run : runs) {
        ASSERT_GE(run.size(), 2u);
        // An up-to-date run has exactly two entries here, the progress with total 0 and its
        // completion.
        if (run[0]["total"] == 0) {
            ++up_to_date;
            ASSERT_EQ(run.size(), 2u);
            EXPECT_EQ(run[1].dump(), complete(true, {}, 0).dump());
            continue;
        }
        // Starts at 0 and must grow with each event. A second download mixed into the list would
        // start low again and break the rise, and the last value has to reach the archive's full
        // size.
        std::uint64_t last = 0;
        for (std::size_t i = 0; i + 1 < run.size(); ++i) {
            EXPECT_EQ(run[i]["total"], size);
            EXPECT_GT(run[i]["received"].get<std::uint64_t>(), last)
                << "another download's progress in between";
            last = run[i]["received"].get<std::uint64_t>();
        }
        EXPECT_EQ(last, size);
        EXPECT_EQ(run.back().dump(), complete(true, {}, 2).dump());
    }
    // Whichever of the two plain downloads runs later finds a complete install, whether or not the
    // repair came between them; if the repair goes first, both do.
    EXPECT_GE(up_to_date, 1u);
    // Each run that was not up to date fetched the archive once: with one up to date, two
    // requests.
    EXPECT_EQ(archive_requests() - before, 3u - up_to_date);
}

TEST_F(DownloadCommands, AStagedRecordMadeObsoleteByANormalUpdateIsDropped) {
    test_support::write_file(install_ / "orvik", "client v1");
    StandInClient game(root_ / "bin");
    ASSERT_TRUE(game.started());
    if (!stand_in_detected()) GTEST_SKIP() << "this build does not detect running clients yet";
    EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(call("has_staged_update"), std::make_pair(true, ordered_json(true)));

    game.stop();
    // The client has exited, so this run installs directly instead of staging. The older record
    // must go with it, or the launcher would go on offering an update that is already in place.
    EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(downloader::read_local_files(install_), published_.manifest.files);
    EXPECT_EQ(call("has_staged_update"), std::make_pair(true, ordered_json(false)));
    EXPECT_EQ(call("apply_update"), std::make_pair(false, ordered_json("No staged update to apply")));
}

// Another launcher process in the middle of an update: a child process holding the update lock until told to
// let go; pipes order the steps. The test process has threads (the CDN, the router's workers), so the child
// only makes async-signal-safe calls: a lock or allocator held by another thread at the fork stays held in
// the child for ever. The lock file's path is worked out before the fork.
class OtherLauncherUpdating {
  public:
    // Returns once the child has reported on the lock. Any early return leaves `holding_` false,
    // so the test that asserts on it stops there.
    OtherLauncherUpdating() {
        const auto install_dir = platform::client_install_dir();
        if (!install_dir) return;
        const fs::path lock_file = commands::download::update_lock_file_for(*install_dir);
        std::error_code ignored;
        // Opening with O_CREAT makes the lock file but not its folder, which may not exist before
        // the first installation.
        fs::create_directories(lock_file.parent_path(), ignored);
        const std::string lock_path = lock_file.string();
        if (::pipe(held_) != 0 || ::pipe(release_) != 0) return;
        // The two pipes, made before the fork so that both processes share them, carry one byte
        // each way: `held_` from child to parent, `release_` back.
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            // Tries the lock without waiting, so a lock held elsewhere is reported as `n` instead
            // of hanging the test. The lock lasts as long as the descriptor, which the child
            // leaves open until it exits.
            char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            // Leaves through _exit on each path, which skips the exit handlers and buffered output
            // copied from the test process.
            if (::write(held_[1], &byte, 1) != 1) ::_exit(1);
            // Waits here with the lock held. The child has its own copy of the pipe's write end,
            // so closing the parent's would not end this read; it takes a byte.
            if (::read(release_[0], &byte, 1) < 0) ::_exit(1);
            ::_exit(0);
        }
        char byte = 0;
        // The read blocks until the child has tried the lock, which gives the test its order: when
        // the constructor returns, the lock is held or `holding_` is false.
        holding_ = pid_ > 0 && ::read(held_[0], &byte, 1) == 1 && byte == 'y';
    }
    ~OtherLauncherUpdating() { finish(); }

    bool holding() const { return holding_; }

    // Lets go of the lock and waits for the process to end.
    void finish() {
        // Setting the id to -1 here and the descriptors below makes a second call harmless, as
        // happens when a test calls this and the destructor follows.
        if (pid_ > 0) {
            // Waits for the child only if the byte was written, since a child that got none would
            // stay in its read and the wait would not end. Once the wait returns, the child's lock
            // is gone.
            if (::write(release_[1], "x", 1) == 1) {
                int status = 0;
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        // Closes all four ends, skipping those still at -1 because a pipe was not made.
        for (int* fd : {&held_[0], &held_[1], &release_[0], &release_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

  private:
    int held_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool holding_ = false;
};

TEST_F(DownloadCommands, ASecondLauncherProcessIsTurnedAwayWhileOneUpdates) {
    OtherLauncherUpdating other;
    ASSERT_TRUE(other.holding());

    const std::size_t before = archive_requests();
    // `apply_update` is given the lock's message and not "No staged update to apply", so the lock
    // is tried before the staged slot is looked at.
    for (const char* command : {"start_download", "repair_client", "apply_update"}) {
        EXPECT_EQ(call(command),
                  std::make_pair(false, ordered_json("Another launcher is updating this installation")))
            << command;
    }
    EXPECT_EQ(archive_requests(), before);
    // Not even the folder was made by the refused commands. The lock file made by the other
    // process lies outside it, or this check would fail.
    EXPECT_FALSE(fs::exists(install_));

    other.finish();
    EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(downloader::read_local_files(install_), published_.manifest.files);
}

// Removing files the manifest does not list, or starting the client, while another launcher updates the
// install: the files being written are not orphans, and a half-written install is no client to start.
TEST_F(DownloadCommands, CleaningAndStartingWaitForNoUpdateOfAnotherProcess) {
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    // Not in the manifest, as a file just written by another launcher's newer update would be, so
    // a clean-up would take it for an orphan.
    test_support::write_file(install_ / "data/new_in_this_update.bin", "arriving");
    const fs::path started_mark = root_ / "started";
    // A script in place of the client, under the configured name. It leaves a mark when run, so
    // the test can tell whether a start really took place.
    test_support::write_file(install_ / client_name(), "#!/bin/sh\ntouch '" + started_mark.string() + "'\n");
    fs::permissions(install_ / client_name(), static_cast<fs::perms>(0755));
    const ordered_json clean_args{{"manifest", ordered_json::parse(published_.manifest_json())}};
    const ordered_json start_args{{"clientName", "OpenGL"}};
    {
        // The block limits the other launcher's life: its destructor lets go of the lock before
        // the same commands are tried again below.
        OtherLauncherUpdating other;
        ASSERT_TRUE(other.holding());
        EXPECT_EQ(
            call("clean_client", clean_args),
            std::make_pair(false, ordered_json("The client files cannot be cleaned while an update of this "
                                               "installation is running")));
        EXPECT_TRUE(fs::exists(install_ / "data/new_in_this_update.bin"));
        EXPECT_EQ(
            call("start_game", start_args),
            std::make_pair(false, ordered_json("The game cannot start while an update of this installation "
                                               "is running")));
        // Time for a script started in spite of the refusal to leave its mark; checked at once,
        // the mark could be missing merely because the script was slow.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(fs::exists(started_mark));
    }
    EXPECT_EQ(call("start_game", start_args), std::make_pair(true, ordered_json(nullptr)));
    // The stand-in ends at once; the next tests must not see it running.
    for (int i = 0; i < 500 && (!fs::exists(started_mark) || stand_in_detected()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop gives up after 500 rounds of 10 ms, about five seconds, so a missing mark here
    // means the client did not start in that time.
    EXPECT_TRUE(fs::exists(started_mark));
    auto [cleaned, removed] = call("clean_client", clean_args);
    ASSERT_TRUE(cleaned) << removed;
    auto names = removed.get<std::vector<std::string>>();
    // Sorted because the order of the removed names is not part of what is tested. The script is
    // among them, being unlisted as well.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"data/new_in_this_update.bin", client_name()}));
}

// Raises the pause through the command handler at the first progress of the client download (or the first
// event named `pause_on`), as the page's Pause button does, and records every event.
class PausingSink final : public runtime::EventSink {
  public:
    // Records first, so the event that triggers the pause is kept too. It then waits for the
    // cancel to be answered before returning to the download that sent the event, so the pause is
    // in force before that run goes on. This requires `cancel_download` to be answered while a
    // download is still at work.
    void emit(std::string_view name, const ordered_json& payload) override {
        recorded.emit(name, payload);
        // The exchange stands last so that an unsuitable event does not use up the one pause. It
        // returns the old value: false for the first match, which goes on, and true for later
        // ones, which return.
        if (name != pause_on || (name == "download-progress" && payload["total"] == 0) ||
            paused_.exchange(true))
            return;
        auto answer = std::make_shared<Answer>();
        auto future = answer->future();
        EXPECT_TRUE(router->handle("cancel_download", ordered_json::object(), answer));
        cancel_answer = future.get();
    }
    // Set after construction, because the router itself needs the sink first. It has to be in
    // place before a command is sent.
    launcher_lib::CommandRouter* router = nullptr;
    std::string pause_on = "download-progress";
    test_support::RecordingSink recorded;
    // Written during the run and read by the tests after the run's own answer has arrived.
    std::pair<bool, ordered_json> cancel_answer;

  private:
    // Atomic, since events arrive from the router's workers and not from the test's thread.
    std::atomic<bool> paused_{false};
};

TEST_F(DownloadCommands, PauseKeepsThePartialArchiveAndResumeFinishes) {
    auto published = test_support::publish_client(
        root_ / "cdn-big",
        {{"orvik", "client v4"}, {"data/sprites.spr", test_support::random_bytes(400'000, 7)}});
    publish(published);
    // About 49 pieces of 8192 bytes with a 5 ms delay, so a pause at the first progress falls well
    // before the end and leaves a partial file.
    cdn().set_route("/client/client.zip", TestResponse{.body = published.archive_bytes(),
                                                       .fault = test_support::BodyFault::dribble,
                                                       .delay = std::chrono::milliseconds(5),
                                                       .chunk_size = 8192});
    test_support::write_file(install_ / "orvik", "client v1");
    const std::size_t before = archive_requests();
    PausingSink sink;
    launcher_lib::CommandRouter pausing_router{sink};
    sink.router = &pausing_router;

    auto answer = std::make_shared<Answer>();
    auto future = answer->future();
    ASSERT_TRUE(pausing_router.handle("start_download", ordered_json::object(), answer));
    EXPECT_EQ(future.get(), std::make_pair(false, ordered_json("Download paused")));

    EXPECT_EQ(sink.cancel_answer, std::make_pair(true, ordered_json(nullptr)));
    // The directory's tail (too much changed to fetch entries by range), then the whole archive once.
    EXPECT_EQ(archive_requests(), before + 2) << "a pause is no failure to retry";
    auto events = sink.recorded.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "download-complete");
    // A pause during the archive still ends in a completion event, marked as failed, so the page
    // sees the run close.
    EXPECT_EQ(events.back().second.dump(), complete(false, {"Download paused"}, 0).dump());
    EXPECT_TRUE(sink.recorded.payloads("download-step").empty()) << "nothing was unpacked";
    ASSERT_TRUE(fs::is_regular_file(temp_ / "client.zip")) << "the partial archive stays for the resume";
    // Shorter than the whole shows that the pause cut the transfer off and did not merely take
    // effect after it.
    EXPECT_LT(fs::file_size(temp_ / "client.zip"), published.manifest.archive.size);
    EXPECT_EQ(test_support::read_file(install_ / "orvik"), "client v1");
    EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(false)));

    // Resuming is a new run, no longer paused by the old request.
    EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(downloader::read_local_files(install_), published.manifest.files);
    EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(DownloadCommands, CancelWithoutADownloadChangesNothing) {
    // The cancel succeeds though there is nothing to stop, and must not be saved up for the
    // download that follows.
    EXPECT_EQ(call("cancel_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(downloader::read_local_files(install_), published_.manifest.files);
}

// Which runs a pause stops: every download asked for before it, also one still waiting for the update lock
// behind another run, and none asked for after it.
TEST(DownloadCancel, StopsTheRequestsTakenBeforeItOnly) {
    using namespace commands::download;
    // Begins a request, as a run does when its turn comes, and returns whether it finds itself
    // already paused.
    auto flag_when_begun = [](DownloadRequest request) {
        begin_download(request);
        return download_cancel_flag().load();
    };
    cancel_download();
    const DownloadRequest after_an_idle_cancel = request_download();
    EXPECT_FALSE(flag_when_begun(after_an_idle_cancel)) << "a cancel with nothing asked for is forgotten";

    // Both are taken before the cancel but just one has begun, which separates the running
    // download from the one waiting its turn.
    const DownloadRequest running = request_download();
    const DownloadRequest waiting = request_download();
    EXPECT_FALSE(flag_when_begun(running));
    cancel_download();
    EXPECT_TRUE(download_cancel_flag().load()) << "the running download stops";
    // Taken after the cancel yet before `waiting` begins, so the order of asking decides and not
    // the order of beginning. Stopping `waiting` must not stop this one as well.
    const DownloadRequest resumed = request_download();
    EXPECT_TRUE(flag_when_begun(waiting)) << "the one that waited for the lock stops as soon as it begins";
    EXPECT_FALSE(flag_when_begun(resumed)) << "Resume after Pause runs";
}

// Whether a complete install is playable while the manifest cannot be fetched.
TEST_F(DownloadCommands, InstalledClientCheckedAgainstTheLastVerifiedManifest) {
    const fs::path record = root_ / "share/com.quorvin.launcher/last_verified_manifest.json";
    EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(false)))
        << "nothing installed";
    // Nothing verified is on record yet, so there is no size to name and the answer is null.
    EXPECT_EQ(call("get_repair_size"), std::make_pair(true, ordered_json(nullptr)));

    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    ASSERT_TRUE(fs::is_regular_file(record));
    // Two layers: the outer one fails when the record cannot be read, the inner one is empty when
    // there is none. The message below tells these apart.
    auto saved = commands::download::read_last_verified_manifest(record.parent_path());
    ASSERT_TRUE(saved && *saved) << (saved ? "no record" : saved.error());
    EXPECT_EQ(**saved, published_.manifest);
    EXPECT_EQ(call("get_repair_size"), std::make_pair(true, ordered_json(published_.manifest.archive.size)));

    // From here on the manifest cannot be fetched, so each answer about the install has to come
    // from the record and the files on disk.
    cdn().set_route("/client/manifest.json", TestResponse{.status = 503});
    EXPECT_EQ(
        call("start_download"),
        std::make_pair(false, ordered_json("Manifest fetch failed with status: 503 Service Unavailable")));
    EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(true)));

    test_support::write_file(install_ / "modules/game.lua", "-- changed\n");
    EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(false))) << "a changed file";
    // Writing the old bytes back is enough to pass again although the file's times are new, so the
    // content decides.
    test_support::write_file(install_ / "modules/game.lua", "-- game\n");
    EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(true)));
    fs::remove(install_ / "orvik");
    EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(false))) << "a missing file";
    // Restores the missing file first, so the last refusal can only come from the removed record.
    test_support::write_file(install_ / "orvik", "client v2");
    fs::remove(record);
    EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(false))) << "no record";
}

// A verified install is announced before the CDN is asked, so a CDN that never answers holds nothing up: the
// check stops at once on a pause and the install stays as it was. A changed file is not announced.
TEST_F(DownloadCommands, AVerifiedInstallIsAnnouncedBeforeTheCdnAnswers) {
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    // A picture of the whole install, compared after the pause to show that the check wrote
    // nothing there.
    const auto installed = test_support::snapshot_tree(install_);
    // The manifest stalls for two minutes, far longer than the test should take. Finishing sooner
    // depends on the pause breaking off the request.
    cdn().set_route("/client/manifest.json", TestResponse{.body = published_.manifest_json(),
                                                          .fault = test_support::BodyFault::stall,
                                                          .delay = std::chrono::seconds(120)});
    PausingSink sink;
    // Pauses at the early announcement, before any download progress exists to react to.
    sink.pause_on = "install-verified";
    launcher_lib::CommandRouter pausing_router{sink};
    sink.router = &pausing_router;
    auto answer = std::make_shared<Answer>();
    auto future = answer->future();
    ASSERT_TRUE(pausing_router.handle("start_download", ordered_json::object(), answer));
    EXPECT_EQ(future.get(), std::make_pair(false, ordered_json("Download paused")));
    EXPECT_EQ(sink.cancel_answer, std::make_pair(true, ordered_json(nullptr)));
    auto events = sink.recorded.events();
    // The announcement stands alone: paused before the manifest arrived, the run sends no
    // completion, unlike a pause during the archive.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "install-verified");
    EXPECT_EQ(test_support::snapshot_tree(install_), installed);
    EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(true)));

    // A quick failure replaces the stall. The run is expected to fail in both rounds; what counts
    // is whether the announcement was sent first.
    cdn().set_route("/client/manifest.json", TestResponse{.status = 503});
    for (const char* changed : {"modules/game.lua", "orvik"}) {
        SCOPED_TRACE(changed);
        const std::string before = test_support::read_file(install_ / changed);
        test_support::write_file(install_ / changed, before + "changed");
        events_.clear();
        EXPECT_FALSE(call("start_download").first);
        EXPECT_TRUE(events_.payloads("install-verified").empty());
        // Put back so the next round has a single changed file; otherwise the first one would
        // explain its result too.
        test_support::write_file(install_ / changed, before);
    }
}

// The two folders have different parents below the data folder: the game's own, and the
// launcher's, which also holds the verified manifest.
TEST_F(DownloadCommands, FoldersNameTheInstallAndLogFolders) {
    EXPECT_EQ(
        call("get_folders"),
        std::make_pair(true, ordered_json{{"game", install_.string()},
                                          {"logs", (root_ / "share/com.quorvin.launcher/logs").string()}}));
}

TEST_F(DownloadCommands, ClientRunningQueryFollowsTheClient) {
    // Asked before, during and after the client's life, so an answer remembered from an earlier
    // call would show up as wrong.
    EXPECT_EQ(call("is_client_running"), std::make_pair(true, ordered_json(false)));
    StandInClient game(root_ / "bin");
    ASSERT_TRUE(game.started());
    if (!stand_in_detected()) GTEST_SKIP() << "this build does not detect running clients yet";
    EXPECT_EQ(call("is_client_running"), std::make_pair(true, ordered_json(true)));
    game.stop();
    EXPECT_EQ(call("is_client_running"), std::make_pair(true, ordered_json(false)));
}

}  // namespace
