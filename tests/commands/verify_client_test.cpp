// "verify_client" through the command handler against a loopback CDN: every installed file is read whatever
// the digest record says, only the entries of the wrong or missing files are fetched, unlisted files go, and
// the run ends verified with a record of what it read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../downloader/published_client.h"
#include "commands/config/config.h"
#include "commands/download/download_cancel.h"
#include "commands/download/last_verified_manifest.h"
#include "configure_once.h"
#include "downloader/inventory/digest_record.h"
#include "downloader/inventory/local_inventory.h"
#include "http_test_server.h"
#include "lib/command_router.h"
#include "platform/folders.h"
#include "platform/platform_key.h"
#include "recorded_answer.h"
#include "scoped_env.h"
#include "tree_snapshot.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::HttpTestServer;
using test_support::RangeMode;
using test_support::TestResponse;

constexpr std::size_t kFileCount = 10;
constexpr std::size_t kFileSize = 96 * 1024;

HttpTestServer& cdn() {
    static HttpTestServer server;
    return server;
}

// Files no compressor shrinks, so an entry costs about its file's size to fetch.
std::map<std::string, std::string> client_files() {
    const std::string pool = test_support::random_bytes(kFileSize + kFileCount * 1009, 23);
    std::map<std::string, std::string> files{{"orvik", "client v1"}};
    for (std::size_t i = 0; i < kFileCount; ++i)
        files["data/pack_" + std::to_string(i) + ".bin"] = pool.substr(i * 1009, kFileSize);
    return files;
}

// Pauses the run at the first event of one name, as the page's Cancel would.
class PausingSink final : public runtime::EventSink {
  public:
    void emit(std::string_view name, const ordered_json& payload) override {
        recorded.emit(name, payload);
        std::lock_guard lock(mutex_);
        if (!paused_ && name == pause_on) {
            paused_ = true;
            commands::download::cancel_download();
        }
    }
    std::string pause_on;
    test_support::RecordingSink recorded;

  private:
    std::mutex mutex_;
    bool paused_ = false;
};

class VerifyClient : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        commands_test::configure_once(
            ordered_json{{"S3_CDN_URL", {{"linux", cdn().url("/client")}}},
                         {"CLIENTS", {{"linux", {{"OpenGL", "orvik_verify_test"}}}}}});
    }

    void SetUp() override {
        published_ = test_support::publish_client(root_ / "cdn", client_files());
        serve(RangeMode::serve);
        ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
        ASSERT_EQ(downloader::read_local_files(install_), published_.manifest.files);
        events_.clear();
    }

    void serve(RangeMode ranges) {
        cdn().set_route("/client/manifest.json", TestResponse{.body = published_.manifest_json()});
        cdn().set_route("/client/client.zip",
                        TestResponse{.body_file = published_.archive_path,
                                     .headers = {{"ETag", "\"" + published_.manifest.archive.hash + "\""}},
                                     .ranges = ranges});
    }

    std::pair<bool, ordered_json> call(std::string_view command,
                                       launcher_lib::CommandRouter* router = nullptr) {
        auto answer = std::make_shared<test_support::RecordedAnswer>();
        auto future = answer->future();
        EXPECT_TRUE((router != nullptr ? *router : router_).handle(command, ordered_json::object(), answer));
        return future.get();
    }

    // The archive bytes a call made the server send: everything it sent less the manifest.
    template <typename Call>
    std::uint64_t archive_bytes_sent(Call&& run) {
        const std::uint64_t before = cdn().body_bytes_sent();
        run();
        return cdn().body_bytes_sent() - before - published_.manifest_json().size();
    }

    // A file of the same length with other bytes, as a bad sector or a stray write leaves it.
    void damage(const std::string& path) {
        std::string content = published_.files.at(path);
        for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(~content[i]);
        test_support::write_file(install_ / path, content);
    }

    fs::path record_path() const {
        return root_ / "share/com.quorvin.launcher" / downloader::kDigestRecordName;
    }

    test_support::TempDir root_;
    test_support::ScopedEnv home_{"HOME", (root_ / "home").c_str()};
    test_support::ScopedEnv data_{"XDG_DATA_HOME", (root_ / "share").c_str()};
    const fs::path install_ = root_ / "share/Quorvin/orvik";
    test_support::PublishedClient published_;
    test_support::RecordingSink events_;
    launcher_lib::CommandRouter router_{events_};
};

// A damaged file, a missing one and two unlisted ones: with ranges only the two broken entries (and the
// archive's directory) cross the network; without them the whole archive does, and the install ends the same.
TEST_F(VerifyClient, FixesDamagedMissingAndExtraFilesFetchingOnlyWhatIsBroken) {
    const std::uint64_t archive_size = published_.manifest.archive.size;
    struct Case {
        RangeMode ranges;
        std::uint64_t least;
        std::uint64_t most;
    };
    // The directory read first is the archive's last 64 KiB; each entry adds its header to its file's bytes.
    // A server without ranges answers the directory's request with the whole archive, then sends it once
    // more.
    const Case cases[] = {
        {RangeMode::serve, 2 * kFileSize, 2 * kFileSize + 64 * 1024 + 4096},
        {RangeMode::ignore, archive_size, 2 * archive_size},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.ranges == RangeMode::serve ? "ranges" : "no ranges");
        serve(row.ranges);
        events_.clear();
        damage("data/pack_3.bin");
        fs::remove(install_ / "data/pack_7.bin");
        test_support::write_file(install_ / "data/stray.bin", "not listed");
        test_support::write_file(install_ / "old/plugin.so", "not listed either");

        std::pair<bool, ordered_json> answer;
        const std::uint64_t sent = archive_bytes_sent([&] { answer = call("verify_client"); });

        EXPECT_EQ(answer, std::make_pair(true, ordered_json(nullptr)));
        EXPECT_EQ(downloader::read_local_files(install_), published_.manifest.files);
        EXPECT_FALSE(fs::exists(install_ / "data/stray.bin"));
        EXPECT_FALSE(fs::exists(install_ / "old/plugin.so"));
        EXPECT_GE(sent, row.least);
        EXPECT_LE(sent, row.most);

        // Reading first, counted up to every file found, then the download the page already knows.
        const auto events = events_.events();
        ASSERT_FALSE(events.empty());
        const std::size_t found = published_.files.size() - 1 + 2;
        EXPECT_EQ(events.front().first, "verify-progress");
        EXPECT_EQ(events.front().second.dump(), R"({"checked":0,"total":)" + std::to_string(found) + "}");
        std::size_t last_verify = 0;
        std::size_t first_download = events.size();
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].first == "verify-progress") last_verify = i;
            if (events[i].first == "download-progress" && first_download == events.size()) first_download = i;
        }
        EXPECT_EQ(events[last_verify].second.dump(),
                  R"({"checked":)" + std::to_string(found) + R"(,"total":)" + std::to_string(found) + "}");
        EXPECT_LT(last_verify, first_download);
        EXPECT_EQ(events.back().first, "download-complete");
        EXPECT_EQ(events.back().second["success"], true);
        if (row.ranges == RangeMode::serve) {
            EXPECT_EQ(events.back().second["files_downloaded"], 2);
        }
    }

    // Nothing wrong but an unlisted file: every file is read again, nothing is fetched, the unlisted file
    // goes all the same, and the run ends up to date.
    events_.clear();
    test_support::write_file(install_ / "data/stray.bin", "not listed");
    std::pair<bool, ordered_json> answer;
    EXPECT_EQ(archive_bytes_sent([&] { answer = call("verify_client"); }), 0u);
    EXPECT_EQ(answer, std::make_pair(true, ordered_json(nullptr)));
    EXPECT_FALSE(fs::exists(install_ / "data/stray.bin"));
    EXPECT_EQ(events_.payloads("verify-progress").back()["checked"], published_.files.size() + 1);
    EXPECT_EQ(events_.payloads("download-complete").back()["files_downloaded"], 0);
}

// A record that vouches for a damaged file fools the launch's check, not the verification, which then
// leaves a record of what it read: every settled file with the digest it really has.
TEST_F(VerifyClient, ARecordThatVouchesForADamagedFileIsNotBelieved) {
    const std::string damaged = "data/pack_5.bin";
    damage(damaged);
    downloader::KnownDigests lies;
    downloader::read_local_files(install_, &lies);
    struct stat status {};
    ASSERT_EQ(::lstat((install_ / damaged).c_str(), &status), 0);
    lies.record(status, published_.manifest.files.at(damaged).hash);
    ASSERT_TRUE(
        downloader::write_digest_record(record_path(), lies, std::numeric_limits<std::int64_t>::max()));

    EXPECT_EQ(archive_bytes_sent([&] { EXPECT_TRUE(call("start_download").first); }), 0u)
        << "a launch takes the record's word";
    EXPECT_NE(test_support::read_file(install_ / damaged), published_.files.at(damaged));

    // Files settle (their status older than the record's margin) before the verification writes its record.
    // The launch left a record of its own, without the file changed moments before it: the lie is told again.
    std::this_thread::sleep_for(std::chrono::nanoseconds(downloader::kDigestRecordSettleNs) +
                                std::chrono::milliseconds(200));
    ASSERT_TRUE(
        downloader::write_digest_record(record_path(), lies, std::numeric_limits<std::int64_t>::max()));
    std::pair<bool, ordered_json> answer;
    const std::uint64_t sent = archive_bytes_sent([&] { answer = call("verify_client"); });
    EXPECT_EQ(answer, std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(downloader::read_local_files(install_), published_.manifest.files);
    EXPECT_GE(sent, kFileSize);
    EXPECT_LE(sent, kFileSize + 64 * 1024 + 4096);

    // The new record: each file left alone, as read; the fetched file (changed moments ago) not yet.
    std::map<std::string, std::string> recorded;
    const auto files = downloader::read_digest_record(record_path(), 100);
    for (const auto& file : files) recorded[std::to_string(file.inode)] = file.md5;
    std::size_t vouched = 0;
    for (const auto& [path, entry] : published_.manifest.files) {
        ASSERT_EQ(::lstat((install_ / path).c_str(), &status), 0);
        auto found = recorded.find(std::to_string(status.st_ino));
        if (path == damaged) {
            EXPECT_EQ(found, recorded.end()) << "written just now";
            continue;
        }
        ASSERT_NE(found, recorded.end()) << path;
        EXPECT_EQ(found->second, entry.hash) << path;
        ++vouched;
    }
    EXPECT_EQ(files.size(), vouched);
    auto saved = commands::download::read_last_verified_manifest(root_ / "share/com.quorvin.launcher");
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(**saved, published_.manifest);
}

// Cancel while the files are read: the run ends paused and the folder is as it was, unlisted files included.
TEST_F(VerifyClient, APauseWhileReadingChangesNothing) {
    damage("data/pack_1.bin");
    test_support::write_file(install_ / "data/stray.bin", "not listed");
    const auto before = test_support::snapshot_tree(install_);
    PausingSink sink;
    sink.pause_on = "verify-progress";
    launcher_lib::CommandRouter pausing_router{sink};
    EXPECT_EQ(call("verify_client", &pausing_router), std::make_pair(false, ordered_json("Download paused")));
    EXPECT_EQ(test_support::snapshot_tree(install_), before);
    EXPECT_TRUE(sink.recorded.payloads("download-progress").empty());
}

}  // namespace
