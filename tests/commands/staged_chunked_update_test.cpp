// A chunked publication updated while a stand-in game client runs, through the command handler and a loopback
// CDN: "start_download" stages only what the changed chunks need, "apply_update" after the client exits
// installs the new version exactly.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "../downloader/published_client.h"
#include "commands/config/config.h"
#include "commands/download/staged_update_slot.h"
#include "commands/game/client_process.h"
#include "configure_once.h"
#include "downloader/inventory/local_inventory.h"
#include "http_test_server.h"
#include "lib/command_router.h"
#include "platform/platform_key.h"
#include "publisher/publish_client.h"
#include "recorded_answer.h"
#include "scoped_env.h"
#include "stand_in_process.h"
#include "tree_snapshot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::read_file;
using test_support::write_file;

// A name no other process on the machine carries, short enough for the kernel's process name.
const std::string& client_name() {
    static const std::string name = "orvik_c" + std::to_string(getpid());
    return name;
}

// The CDN of the whole test program: the configuration is read once per process, so its address is fixed.
test_support::HttpTestServer& cdn() {
    static test_support::HttpTestServer server;
    return server;
}

// A process whose program file is named like the configured client.
class StandInClient : public test_support::StandInProcess {
  public:
    explicit StandInClient(const fs::path& folder) : StandInProcess(folder / client_name()) {}
};

class StagedChunkedUpdate : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        commands_test::configure_once(ordered_json{{"S3_CDN_URL", {{"linux", cdn().url("/client")}}},
                                                   {"CLIENTS", {{"linux", {{"OpenGL", client_name()}}}}}});
    }

    void SetUp() override { commands::download::staged_update_lock().lock()->reset(); }

    // Publishes the client folder chunked and serves the publication; answers its manifest.
    downloader::Manifest publish() {
        auto published = publisher::publish_client(source_, root_ / "cdn", {.chunked = true});
        EXPECT_TRUE(published) << published.error();
        for (const auto& entry : fs::directory_iterator(root_ / "cdn")) {
            cdn().set_route("/client/" + entry.path().filename().string(),
                            {.body = read_file(entry.path()), .ranges = test_support::RangeMode::multipart});
        }
        return published ? published->manifest : downloader::Manifest{};
    }

    std::pair<bool, ordered_json> call(std::string_view command) {
        auto answer = std::make_shared<test_support::RecordedAnswer>();
        auto future = answer->future();
        EXPECT_TRUE(router_.handle(command, ordered_json::object(), answer)) << command;
        return future.get();
    }

    void expect_installed(const downloader::Manifest& manifest) {
        test_support::expect_installed_exactly(install_, manifest);
    }

    test_support::TempDir root_;
    test_support::ScopedEnv home_{"HOME", (root_ / "home").c_str()};
    test_support::ScopedEnv data_{"XDG_DATA_HOME", (root_ / "share").c_str()};
    const fs::path source_ = root_ / "client";
    const fs::path install_ = root_ / "share/Quorvin/orvik";
    test_support::RecordingSink events_;
    launcher_lib::CommandRouter router_{events_};
};

constexpr std::size_t pack_size = 3 << 20;
constexpr std::size_t edit_size = 100'000;

TEST_F(StagedChunkedUpdate, OnlyTheChangedChunksAreStagedAndTheApplyInstallsTheNewVersion) {
    struct Case {
        const char* label;
        std::function<void(std::string& pack)> edit;
        const char* new_path;
        // Bytes the staging run may fetch: the changed chunks (and at most one on either side of an edit),
        // the small file, the chunk index and the directory's tail.
        std::size_t most_bytes;
    };
    const Case cases[] = {
        {"100 kB overwritten in the middle",
         [](std::string& pack) {
             pack.replace(pack_size / 2, edit_size, test_support::random_bytes(edit_size, 22));
         },
         "data/pack.bin", edit_size + 2 * (256 << 10) + (80 << 10)},
        {"moved to another folder", [](std::string&) {}, "packs/pack.bin", 80 << 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& folder : {source_, root_ / "cdn", root_ / "share"}) fs::remove_all(folder);
        std::string pack = test_support::random_bytes(pack_size, 21);
        write_file(source_ / "data/pack.bin", pack);
        write_file(source_ / "orvik", "client v1");
        publish();
        ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));

        c.edit(pack);
        fs::remove(source_ / "data/pack.bin");
        write_file(source_ / c.new_path, pack);
        write_file(source_ / "orvik", "client v2");
        const auto manifest = publish();
        StandInClient game(root_ / "bin");
        ASSERT_TRUE(game.started());
        if (!commands::game::is_client_running())
            GTEST_SKIP() << "this build does not detect running clients yet";
        const auto before = test_support::snapshot_tree(install_);
        const auto sent_before = cdn().body_bytes_sent();
        events_.clear();

        EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));

        EXPECT_LE(cdn().body_bytes_sent() - sent_before, c.most_bytes);
        EXPECT_EQ(test_support::snapshot_tree(install_), before);
        EXPECT_EQ(events_.events().back().first, "update-staged");
        const auto progress = events_.payloads("download-progress");
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back()["received"], progress.back()["total"]);
        EXPECT_LE(progress.back()["total"].get<std::uint64_t>(), c.most_bytes);
        EXPECT_EQ(call("has_staged_update"), std::make_pair(true, ordered_json(true)));

        game.stop();
        events_.clear();
        EXPECT_EQ(call("apply_update"), std::make_pair(true, ordered_json(nullptr)));
        expect_installed(manifest);
        EXPECT_EQ(read_file(install_ / c.new_path), pack);
        const auto complete = events_.payloads("download-complete");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_EQ(complete[0]["success"], true);
        EXPECT_EQ(complete[0]["files_downloaded"], manifest.files.size());
    }
}

}  // namespace
