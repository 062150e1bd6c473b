// The self-updater against a loopback feed: version check, progress, signature refusal before install,
// atomic replacement of a copy of an executable.
#include "shell/self_updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "http_test_server.h"
#include "minisign_fixture.h"
#include "shell/updater_service.h"
#include "temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::TempDir;

const std::string kNewExecutable = "#!/bin/sh\necho new launcher\n";
const std::string kOldExecutable = "#!/bin/sh\necho old launcher\n";

class RecordingSink final : public runtime::EventSink {
  public:
    void emit(std::string_view name, const Json& payload) override {
        std::lock_guard lock(mutex);
        events.push_back(Json{{"event", name}, {"payload", payload}});
    }
    std::mutex mutex;
    std::vector<Json> events;
};

class SelfUpdaterTest : public ::testing::Test {
  protected:
    SelfUpdaterTest() {
        executable = dir / "quorvin-launcher";
        test_support::write_file(executable, kOldExecutable);
        ::chmod(executable.c_str(), 0755);
    }

    // Publishes `payload` with a signature over `signed_payload` (the same unless a test tampers).
    void publish(const std::string& version, const std::string& payload, const std::string& signed_payload,
                 bool prehashed = true) {
        test_support::TestResponse download;
        download.body = payload;
        download.fault = test_support::BodyFault::dribble;
        download.chunk_size = payload.size() / 3 + 1;
        server.set_route("/files/quorvin-launcher", download);
        Json feed = {
            {"version", version},
            {"notes", "Faster start"},
            {"pub_date", "2025-02-01T10:00:00Z"},
            {"url", server.url("/files/quorvin-launcher")},
            {"signature", shell::base64_encode(shell_test::sign_file(key, signed_payload, prehashed))}};
        server.set_route("/quorvin/launcher/linux/latest/latest.json", {200, feed.dump()});
    }

    std::unique_ptr<shell::SelfUpdater> updater(const std::string& current = "2.0.1") {
        auto http = downloader::HttpClient::create();
        EXPECT_TRUE(http);
        shell::UpdaterSettings settings{server.url("/quorvin/launcher/{{target}}/latest/latest.json"),
                                        shell_test::configured_key(key), current};
        return std::make_unique<shell::SelfUpdater>(settings, *http, executable);
    }

    TempDir dir;
    std::filesystem::path executable;
    test_support::HttpTestServer server;
    shell_test::TestKey key = shell_test::make_test_key();
    RecordingSink sink;
};

}  // namespace

TEST(UpdateFeedTest, TargetIsSubstitutedAndFeedFieldsRead) {
    EXPECT_EQ(shell::feed_url_for("https://cdn.x/quorvin/launcher/{{target}}/latest/latest.json", "darwin"),
              "https://cdn.x/quorvin/launcher/darwin/latest/latest.json");
    EXPECT_EQ(shell::update_target(), "linux");
    auto feed = shell::parse_update_feed(R"({"version":"v2.1.0","url":"https://u","signature":"c2ln"})");
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(feed->version, "2.1.0");
    EXPECT_EQ(feed->date, std::nullopt);
    EXPECT_FALSE(shell::parse_update_feed(R"({"version":"2.1.0","url":"https://u"})"));
    EXPECT_FALSE(shell::parse_update_feed("not json"));
}

TEST_F(SelfUpdaterTest, OnlyANewerVersionIsOffered) {
    const std::pair<const char*, bool> cases[] = {
        {"2.0.2", true}, {"2.1.0-beta.1", true}, {"2.0.1", false}, {"2.0.1-rc.9", false}, {"1.9.9", false},
    };
    for (const auto& [version, offered] : cases) {
        SCOPED_TRACE(version);
        publish(version, kNewExecutable, kNewExecutable);
        auto checked = updater()->check();
        ASSERT_TRUE(checked) << checked.error();
        ASSERT_EQ(checked->has_value(), offered);
        if (offered) {
            EXPECT_EQ((*checked)->version, version);
            EXPECT_EQ((*checked)->current_version, "2.0.1");
            EXPECT_EQ((*checked)->body, "Faster start");
        }
    }
    EXPECT_EQ(server.request_count("/quorvin/launcher/linux/latest/latest.json"), std::size(cases));

    server.set_route("/quorvin/launcher/linux/latest/latest.json", {404, "gone"});
    auto missing = updater()->check();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(shell::kFeedErrorPrefix)) << missing.error();
    EXPECT_NE(missing.error().find("404 Not Found"), std::string::npos) << missing.error();
}

TEST_F(SelfUpdaterTest, VerifiedUpdateReplacesTheExecutableWithProgress) {
    for (bool prehashed : {false, true}) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        test_support::write_file(executable, kOldExecutable);
        publish("2.1.0", kNewExecutable, kNewExecutable, prehashed);
        auto self = updater();
        auto update = self->check();
        ASSERT_TRUE(update && *update);

        std::vector<std::string> reports;
        std::size_t received = 0;
        shell::DownloadObserver observer{
            [&](std::optional<std::uint64_t> length) {
                reports.push_back("Started " + std::to_string(length.value_or(0)));
            },
            [&](std::size_t chunk) {
                received += chunk;
                if (reports.back() != "Progress") reports.push_back("Progress");
            },
            [&] { reports.push_back("Finished"); },
        };
        auto bytes = self->download(**update, observer);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(reports, (std::vector<std::string>{"Started " + std::to_string(kNewExecutable.size()),
                                                     "Progress", "Finished"}));
        EXPECT_EQ(received, kNewExecutable.size());
        ASSERT_TRUE(self->install(*bytes));
        EXPECT_EQ(test_support::read_file(executable), kNewExecutable);
        struct stat info {};
        ASSERT_EQ(::stat(executable.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0755u);
    }
}

TEST_F(SelfUpdaterTest, TamperedUpdateIsNeverInstalled) {
    shell::UpdaterService service(
        [this]() -> runtime::Result<std::unique_ptr<shell::SelfUpdater>> { return updater(); }, sink);
    publish("2.1.0", kNewExecutable + "echo injected\n", kNewExecutable);
    auto found = service.run("check", Json::object());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->is_object());
    EXPECT_EQ((*found)["version"], "2.1.0");

    auto installed = service.run("download_and_install",
                                 {{"rid", (*found)["rid"]}, {"progressEvent", "updater-progress-1"}});
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(shell::kSignatureErrorPrefix)) << installed.error();
    EXPECT_EQ(test_support::read_file(executable), kOldExecutable);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);
    // The page still sees the download finish before the refusal.
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back()["payload"], (Json{{"event", "Finished"}}));
}

TEST_F(SelfUpdaterTest, ServiceDownloadsAndInstallsWithProgressEvents) {
    shell::UpdaterService service(
        [this]() -> runtime::Result<std::unique_ptr<shell::SelfUpdater>> { return updater(); }, sink);
    publish("2.1.0", kNewExecutable, kNewExecutable);
    auto found = service.run("check", Json::object());
    ASSERT_TRUE(found && found->is_object());
    EXPECT_FALSE(service.run("download_and_install", {{"rid", 999}}));
    EXPECT_FALSE(service.run("install", {{"rid", (*found)["rid"]}})) << "nothing downloaded yet";

    auto installed = service.run("download_and_install",
                                 {{"rid", (*found)["rid"]}, {"progressEvent", "updater-progress-1"}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test_support::read_file(executable), kNewExecutable);

    ASSERT_GE(sink.events.size(), 3u);
    EXPECT_EQ(
        sink.events.front(),
        (Json{{"event", "updater-progress-1"},
              {"payload", {{"event", "Started"}, {"data", {{"contentLength", kNewExecutable.size()}}}}}}));
    std::size_t chunks = 0;
    for (std::size_t i = 1; i + 1 < sink.events.size(); ++i) {
        EXPECT_EQ(sink.events[i]["payload"]["event"], "Progress");
        chunks += sink.events[i]["payload"]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(chunks, kNewExecutable.size());
    EXPECT_EQ(sink.events.back()["payload"], (Json{{"event", "Finished"}}));
}
