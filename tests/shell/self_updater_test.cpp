// The self-updater against a loopback feed: version check, progress, what a signature must say, bounded
// feed and download, refusal before anything is written, atomic replacement of a copy of an executable.
#include "shell/self_updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <mutex>

#include "http_test_server.h"
#include "minisign_fixture.h"
#include "shell/updater_service.h"
#include "temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::TempDir;

// Both scripts are 28 bytes long and differ in one word. A check of the size could not tell them
// apart, so the tests compare the whole content to see which one is in place.
const std::string kNewExecutable = "#!/bin/sh\necho new launcher\n";
const std::string kOldExecutable = "#!/bin/sh\necho old launcher\n";

class RecordingSink final : public runtime::EventSink {
  public:
    void emit(std::string_view name, const Json& payload) override {
        // The lock keeps concurrent calls from damaging the vector and stores events in the order
        // they got the lock. The tests read the vector without it, after the service call has
        // returned.
        std::lock_guard lock(mutex);
        events.push_back(Json{{"event", name}, {"payload", payload}});
    }
    std::mutex mutex;
    std::vector<Json> events;
};

// GoogleTest builds a new fixture for each TEST_F, so the folder, server, key and recorded events
// start fresh. Within one test they are shared: request counts add up over a loop, and a test that
// needs the old executable again has to write it back.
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
        // Sets up both halves of a release: the file and the feed that points to it. Tests that
        // publish in a loop rely on a later call replacing the routes of the earlier one.
        test_support::TestResponse download;
        download.body = payload;
        download.fault = test_support::BodyFault::dribble;
        // Splits the body into about three parts: 28 bytes give a chunk size of 28 / 3 + 1 = 10,
        // so parts of 10, 10 and 8. The added 1 keeps the size above zero for a payload shorter
        // than 3 bytes.
        download.chunk_size = payload.size() / 3 + 1;
        server.set_route("/files/quorvin-launcher", download);
        // The signed comment names the same version as the feed and the target "linux". A refusal
        // in a test that uses this feed unchanged therefore comes from the payload or the kind of
        // signature, not from the comment.
        Json feed = {
            {"version", version},
            {"notes", "Faster start"},
            {"pub_date", "2025-02-01T10:00:00Z"},
            {"url", server.url("/files/quorvin-launcher")},
            {"signature", downloader::base64_encode(shell_test::sign_file(
                              key, signed_payload, prehashed, shell::release_comment(version, "linux")))}};
        server.set_route("/quorvin/launcher/linux/latest/latest.json", {200, feed.dump()});
    }

    // Every call gives a new updater that trusts the fixture's key and points at the fixture's
    // current executable. A test that changes `executable` must do so before calling this.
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
    // The leading "v" is dropped, so later comparisons see "2.1.0". Notes and date are absent here
    // and the feed is still accepted; the same feed without a signature is refused below.
    auto feed = shell::parse_update_feed(R"({"version":"v2.1.0","url":"https://u","signature":"c2ln"})");
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(feed->version, "2.1.0");
    EXPECT_EQ(feed->date, std::nullopt);
    EXPECT_FALSE(shell::parse_update_feed(R"({"version":"2.1.0","url":"https://u"})"));
    EXPECT_FALSE(shell::parse_update_feed("not json"));
}

TEST_F(SelfUpdaterTest, OnlyANewerVersionIsOffered) {
    // The running version is 2.0.1. 2.1.0-beta.1 is offered because 2.1.0 is a higher release even
    // before its final build, while 2.0.1-rc.9 is a pre-release of the running version and ranks
    // below it.
    const std::pair<const char*, bool> cases[] = {
        {"2.0.2", true}, {"2.1.0-beta.1", true}, {"2.0.1", false}, {"2.0.1-rc.9", false}, {"1.9.9", false},
    };
    for (const auto& [version, offered] : cases) {
        SCOPED_TRACE(version);
        publish(version, kNewExecutable, kNewExecutable);
        auto checked = updater()->check();
        ASSERT_TRUE(checked) << checked.error();
        // The result has two layers: the outer one says whether the check worked, the inner one
        // whether there is an update. An older version is a successful check with an empty inner
        // value, not an error.
        ASSERT_EQ(checked->has_value(), offered);
        if (offered) {
            EXPECT_EQ((*checked)->version, version);
            EXPECT_EQ((*checked)->current_version, "2.0.1");
            EXPECT_EQ((*checked)->body, "Faster start");
            EXPECT_FALSE((*checked)->system_managed);
        }
    }
    // Five checks must make five requests, including those that offered nothing, so no answer is
    // reused from an earlier check.
    EXPECT_EQ(server.request_count("/quorvin/launcher/linux/latest/latest.json"), std::size(cases));

    // A feed that cannot be fetched must be reported as an error. Treating the 404 as an empty
    // answer would look the same as being up to date.
    server.set_route("/quorvin/launcher/linux/latest/latest.json", {404, "gone"});
    auto missing = updater()->check();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(shell::kFeedErrorPrefix)) << missing.error();
    EXPECT_NE(missing.error().find("404 Not Found"), std::string::npos) << missing.error();
}

TEST_F(SelfUpdaterTest, VerifiedUpdateReplacesTheExecutableWithProgress) {
    {
        test_support::write_file(executable, kOldExecutable);
        publish("2.1.0", kNewExecutable, kNewExecutable);
        auto self = updater();
        auto update = self->check();
        // Tests the outer result first, then the optional inside it; the double dereference
        // further down is valid only when both hold.
        ASSERT_TRUE(update && *update);

        std::vector<std::string> reports;
        std::size_t received = 0;
        shell::DownloadObserver observer{
            [&](std::optional<std::uint64_t> length) {
                reports.push_back("Started " + std::to_string(length.value_or(0)));
            },
            [&](std::size_t chunk) {
                received += chunk;
                // Runs of progress calls are folded into one entry, because the number of chunks
                // depends on how the data arrives. The call to back() needs an earlier entry,
                // which the "Started" report supplies.
                if (reports.back() != "Progress") reports.push_back("Progress");
            },
            [&] { reports.push_back("Finished"); },
        };
        auto verified = self->download(**update, observer);
        ASSERT_TRUE(verified) << verified.error();
        EXPECT_EQ(reports, (std::vector<std::string>{"Started " + std::to_string(kNewExecutable.size()),
                                                     "Progress", "Finished"}));
        // The chunk sizes must add up to 28 however the body was split, so no part is reported
        // twice or left out.
        EXPECT_EQ(received, kNewExecutable.size());
        ASSERT_TRUE(self->install(*verified));
        EXPECT_EQ(test_support::read_file(executable), kNewExecutable);
        struct stat info {};
        ASSERT_EQ(::stat(executable.c_str(), &info), 0);
        // The mask removes the file-type bits from st_mode. What remains must be the 0755 set by
        // the fixture, or the launcher could not be started after the update.
        EXPECT_EQ(info.st_mode & 0777, 0755u);
    }
}

// A legacy signature, and a published prehashed one relabelled as legacy offered with the 64 bytes of the
// release's BLAKE2b-512 digest as the download, are both refused before anything is fetched.
TEST_F(SelfUpdaterTest, LegacyAndRelabelledSignaturesNeverReplaceTheExecutable) {
    const std::string digest_bytes = shell_test::prehash_bytes(kNewExecutable);
    struct Case {
        const char* name;
        std::string payload;
        std::string signed_payload;
    };
    const Case cases[] = {
        {"legacy signature of the payload", kNewExecutable, kNewExecutable},
        {"relabelled signature of the digest bytes", digest_bytes, kNewExecutable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_file(executable, kOldExecutable);
        // The two cases are told apart by their data: the payload differs from the signed bytes
        // only in the relabelled case. That flag also makes publish sign prehashed there and
        // legacy in the first case.
        const bool relabel = c.payload != c.signed_payload;
        publish("2.1.0", c.payload, c.signed_payload, /*prehashed=*/relabel);
        if (relabel) {
            // The same feed with the prehashed signature's algorithm tag changed from "ED" to "Ed".
            const std::string file = shell_test::relabelled_as_legacy(
                shell_test::sign_file(key, c.signed_payload, true, shell::release_comment("2.1.0", "linux")));
            ASSERT_FALSE(file.empty());
            // Replaces the feed from publish but leaves its download route alone, so the server
            // would hand out the 64 digest bytes if the updater asked for them.
            Json feed = {{"version", "2.1.0"},
                         {"pub_date", "2025-02-01T10:00:00Z"},
                         {"url", server.url("/files/quorvin-launcher")},
                         {"signature", downloader::base64_encode(file)}};
            server.set_route("/quorvin/launcher/linux/latest/latest.json", {200, feed.dump()});
        }
        auto self = updater();
        auto update = self->check();
        // The check still offers the update, as it does not judge the signature. The refusal must
        // come from download, before its request for the file.
        ASSERT_TRUE(update && *update) << (update ? "" : update.error());
        auto verified = self->download(**update, {});
        ASSERT_FALSE(verified);
        EXPECT_TRUE(verified.error().starts_with(downloader::kSignatureErrorPrefix)) << verified.error();
        // The server is shared by both cases and its count is never reset, so zero after the
        // second case covers the first one too.
        EXPECT_EQ(server.request_count("/files/quorvin-launcher"), 0u);
        EXPECT_EQ(test_support::read_file(executable), kOldExecutable);
    }
}

// A build without self-update never asks the feed; a launcher in a folder that is not the player's to write
// (a package in /usr/bin) announces the update but downloads nothing and says where updates come from.
TEST_F(SelfUpdaterTest, UpdatesComeFromTheSystemWhereTheLauncherMayNotReplaceItself) {
    const std::string refusal = std::string(shell::kUpdateRefusedPrefix) + shell::kUpdatesFromSystemText;
    struct Case {
        const char* name;
        bool enabled;
        bool system_folder;
    };
    // The two reasons for leaving updates to the system are tried apart: first the setting is off
    // in a writable folder, then the setting is on in a folder the process should not replace
    // files in.
    for (const auto& c : {Case{"self-update off", false, false}, Case{"system folder", true, true}}) {
        SCOPED_TRACE(c.name);
        auto folder = dir / c.name;
        std::filesystem::create_directories(folder);
        executable = folder / "quorvin-launcher";
        test_support::write_file(executable, kOldExecutable);
        // Root writes everywhere, so for root the folder is given to another user instead.
        if (c.system_folder) {
            // Removing the write bits stops an ordinary user, since replacing a file needs write
            // permission on its folder. Root is not held back by mode bits, so there the owner is
            // changed to user 65534.
            ASSERT_EQ(
                ::geteuid() == 0 ? ::chown(folder.c_str(), 65534, 65534) : ::chmod(folder.c_str(), 0555), 0);
        }
        publish("2.1.0", kNewExecutable, kNewExecutable);
        auto http = downloader::HttpClient::create();
        ASSERT_TRUE(http);
        shell::UpdaterSettings settings{server.url("/quorvin/launcher/{{target}}/latest/latest.json"),
                                        shell_test::configured_key(key), "2.0.1"};
        settings.enabled = c.enabled;
        auto self = std::make_shared<shell::SelfUpdater>(settings, *http, executable);
        // The service takes a function that returns an updater it can own, so each call hands over
        // a copy. The shared original stays available for the direct download call at the end of
        // the loop.
        shell::UpdaterService service(
            [self]() -> runtime::Result<std::unique_ptr<shell::SelfUpdater>> {
                return std::make_unique<shell::SelfUpdater>(*self);
            },
            sink);

        // The count is taken before the check and compared after it, so the test holds whatever
        // requests were made earlier on this shared server.
        auto feed_requests = server.request_count("/quorvin/launcher/linux/latest/latest.json");
        auto found = service.run("check", Json::object());
        ASSERT_TRUE(found) << found.error();
        if (!c.enabled) {
            // With self-update off, the page receives null, the same kind of answer as having no
            // update, rather than an error it would have to handle.
            EXPECT_TRUE(found->is_null());
            EXPECT_EQ(server.request_count("/quorvin/launcher/linux/latest/latest.json"), feed_requests);
        } else {
            ASSERT_TRUE(found->is_object());
            EXPECT_EQ((*found)["systemManaged"], true);
            auto installed = service.run("download_and_install", {{"rid", (*found)["rid"]}});
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error(), refusal);
        }
        // The feed is parsed directly because a check with self-update off returns no update to
        // pass on. This shows that download refuses by itself and does not depend on a check
        // having stopped the caller.
        auto offered = shell::parse_update_feed(Json{
            {"version", "2.1.0"},
            {"url", server.url("/files/quorvin-launcher")},
            {"signature", "c2ln"}}.dump());
        ASSERT_TRUE(offered);
        auto downloaded = self->download(*offered, {});
        ASSERT_FALSE(downloaded);
        // The signature in this feed is a dummy, yet the error must equal the system-update text.
        // The refusal therefore comes before the signature is judged.
        EXPECT_EQ(downloaded.error(), refusal);
        EXPECT_EQ(server.request_count("/files/quorvin-launcher"), 0u);
        EXPECT_EQ(test_support::read_file(executable), kOldExecutable);
        // The distance between the iterator and the default end iterator is the number of entries.
        // One entry means the executable alone, with no partial download beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
        // Deleting the executable needs write permission on its folder, so the permission is given
        // back for the cleanup. Root can delete it without this.
        if (c.system_folder && ::geteuid() != 0) ::chmod(folder.c_str(), 0755);
    }
}

TEST_F(SelfUpdaterTest, TamperedUpdateIsNeverInstalled) {
    shell::UpdaterService service(
        [this]() -> runtime::Result<std::unique_ptr<shell::SelfUpdater>> { return updater(); }, sink);
    // The signature covers the payload without the extra line, while key, version and target are
    // all right. The fault can be found only by checking the downloaded bytes, so this download
    // does take place.
    publish("2.1.0", kNewExecutable + "echo injected\n", kNewExecutable);
    auto found = service.run("check", Json::object());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->is_object());
    EXPECT_EQ((*found)["version"], "2.1.0");

    auto installed = service.run("download_and_install",
                                 {{"rid", (*found)["rid"]}, {"progressEvent", "updater-progress-1"}});
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(downloader::kSignatureErrorPrefix)) << installed.error();
    EXPECT_EQ(test_support::read_file(executable), kOldExecutable);
    // The fixture's folder holds one file at the start. A count of two would mean that refused
    // bytes had been written next to the executable.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);
    // The page still sees the download finish before the refusal.
    ASSERT_FALSE(sink.events.empty());
    // The download itself completes, so "Finished" is the last event and the refusal reaches the
    // caller as the result of the command, not as an event.
    EXPECT_EQ(sink.events.back()["payload"], (Json{{"event", "Finished"}}));
}

TEST_F(SelfUpdaterTest, ServiceDownloadsAndInstallsWithProgressEvents) {
    shell::UpdaterService service(
        [this]() -> runtime::Result<std::unique_ptr<shell::SelfUpdater>> { return updater(); }, sink);
    publish("2.1.0", kNewExecutable, kNewExecutable);
    auto found = service.run("check", Json::object());
    ASSERT_TRUE(found && found->is_object());
    // A rid must come from an earlier check; 999 was never handed out in this test. Neither this
    // refusal nor the next one uses up the valid rid, which the full command below still accepts.
    EXPECT_FALSE(service.run("download_and_install", {{"rid", 999}}));
    EXPECT_FALSE(service.run("install", {{"rid", (*found)["rid"]}})) << "nothing downloaded yet";

    auto installed = service.run("download_and_install",
                                 {{"rid", (*found)["rid"]}, {"progressEvent", "updater-progress-1"}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test_support::read_file(executable), kNewExecutable);

    // The least possible sequence is "Started", one "Progress" and "Finished". Asserting the size
    // first also makes front(), back() and the loop bounds below valid.
    ASSERT_GE(sink.events.size(), 3u);
    EXPECT_EQ(
        sink.events.front(),
        (Json{{"event", "updater-progress-1"},
              {"payload", {{"event", "Started"}, {"data", {{"contentLength", kNewExecutable.size()}}}}}}));
    std::size_t chunks = 0;
    // Skips the first and last event. With five events, i runs from 1 to 3, and each of these must
    // be a progress report whose length goes into the sum.
    for (std::size_t i = 1; i + 1 < sink.events.size(); ++i) {
        EXPECT_EQ(sink.events[i]["payload"]["event"], "Progress");
        chunks += sink.events[i]["payload"]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(chunks, kNewExecutable.size());
    EXPECT_EQ(sink.events.back()["payload"], (Json{{"event", "Finished"}}));
}

TEST(ReleaseCommentTest, OnlyTheExactShapeForTheOfferedVersionAndThisTargetPasses) {
    struct Case {
        const char* comment;
        const char* offered;
        const char* expected;  // empty: accepted; otherwise a piece of the refusal
    };
    // The rows also fix the order of the checks. Version 1.0.0 offered as 9.9.9 is below the
    // running 2.0.1 as well, but the expected text names the mismatch with the feed, so that
    // comparison comes before the ranking.
    const Case cases[] = {
        {"quorvin-launcher 2.1.0 linux", "2.1.0", ""},
        {"quorvin-launcher 2.1.0-rc.1 linux", "2.1.0-rc.1", ""},
        {"quorvin-launcher 1.0.0 linux", "9.9.9",
         "signed as version \"1.0.0\", but the feed offers \"9.9.9\""},
        {"quorvin-launcher 2.0.1 linux", "2.0.1", "does not rank above the running version \"2.0.1\""},
        {"quorvin-launcher 2.0.1-rc.2 linux", "2.0.1-rc.2", "does not rank above"},
        {"quorvin-launcher 2.1.0 darwin", "2.1.0",
         "signed for \"darwin\", but this launcher runs on \"linux\""},
        {"quorvin-launcher 2.1.0 linux ", "2.1.0", "is not of the form"},
        {"quorvin-launcher  2.1.0 linux", "2.1.0", "is not of the form"},
        {"quorvin-launcher 2.1.0 linux x", "2.1.0", "is not of the form"},
        {"quorvin-launcher v2.1.0 linux", "2.1.0", "is not of the form"},
        {"quorvin-launcher 2.1 linux", "2.1", "is not of the form"},
        {"other-launcher 2.1.0 linux", "2.1.0", "is not of the form"},
        {"quorvin-launcher 2.1.0", "2.1.0", "is not of the form"},
        {"timestamp:1700000000\tfile:quorvin-launcher", "2.1.0", "is not of the form"},
        {"", "2.1.0", "is not of the form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        // Running version and target stay fixed at 2.0.1 and "linux", so a row varies just the
        // comment and the offered version. In the "2.1" row both are the same, which leaves the
        // form as the reason for refusal.
        auto checked = shell::check_release_comment(c.comment, c.offered, "2.0.1", "linux");
        // Turning the pointer into a string_view tests the text for emptiness; comparing the const
        // char* itself would compare addresses.
        if (std::string_view(c.expected).empty()) {
            EXPECT_TRUE(checked) << checked.error();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().starts_with(shell::kUpdateRefusedPrefix)) << checked.error();
        // The prefix is shared by all refusals, so this search for a piece of the text is what
        // proves that the right rule refused the comment.
        EXPECT_NE(checked.error().find(c.expected), std::string::npos) << checked.error();
    }
}

// Feeds and signatures made with keys of the real minisign tool: only a file signed for this version and
// target by the configured key is installed, nothing is written for a refused one, and feed and download are
// bounded.
TEST(SelfUpdateFeedTable, SignedReleasesFromTheMinisignTool) {
    if (!shell_test::MinisignTool::installed()) GTEST_SKIP() << "minisign is not installed";
    shell_test::MinisignTool minisign;
    ASSERT_TRUE(minisign.make_key("release"));
    // A second valid key pair. The updater is always configured with "release", so a file signed
    // by this key is well formed and correctly signed, but not by the key it trusts.
    ASSERT_TRUE(minisign.make_key("stranger"));

    const std::string kPayload = "#!/bin/sh\necho launcher 2.1.0\n";
    const std::string kOld = "#!/bin/sh\necho launcher 2.0.1\n";
    // 64 * 1024 is the 65536 named in the expected download errors; changing it means changing
    // those texts too. It is far above the small payload, so normal cases are not affected.
    constexpr std::size_t kDownloadLimit = 64 * 1024;
    enum class Body { payload, endless_declared, endless_undeclared };
    // The default values let a row name just the fields that make it special. Designated
    // initialisers must follow the order of declaration, so moving a field here can break the rows
    // below.
    struct Case {
        const char* name;
        std::string feed_version;
        std::string comment;
        std::string key = "release";
        bool legacy = false;
        Body body = Body::payload;
        std::string feed_override = "";
        // Empty: installed. "none": the check offers nothing. Otherwise a piece of the refusal.
        std::string expected = "";
    };
    // Well-formed JSON with 1048576 filler characters, 16 times the limit. It has no url or
    // signature, so the expected size error also shows that the limit applies before the feed's
    // fields are judged.
    const std::string endless_feed = R"({"version":"2.1.0","notes":")" + std::string(1 << 20, 'x') + R"("})";
    const Case cases[] = {
        {.name = "right version and target",
         .feed_version = "2.1.0",
         .comment = "quorvin-launcher 2.1.0 linux"},
        {.name = "right, but a legacy signature",
         .feed_version = "2.1.0",
         .comment = "quorvin-launcher 2.1.0 linux",
         .legacy = true,
         .expected = "Signature verification failed: legacy signatures are not accepted"},
        {.name = "older build behind a newer feed version",
         .feed_version = "9.9.9",
         .comment = "quorvin-launcher 1.0.0 linux",
         .expected =
             "Update refused: the file is signed as version \"1.0.0\", but the feed offers \"9.9.9\""},
        {.name = "older feed",
         .feed_version = "1.0.0",
         .comment = "quorvin-launcher 1.0.0 linux",
         .expected = "none"},
        {.name = "equal version",
         .feed_version = "2.0.1",
         .comment = "quorvin-launcher 2.0.1 linux",
         .expected = "none"},
        {.name = "other target",
         .feed_version = "2.1.0",
         .comment = "quorvin-launcher 2.1.0 darwin",
         .expected =
             "Update refused: the file is signed for \"darwin\", but this launcher runs on \"linux\""},
        {.name = "comment of another shape",
         .feed_version = "2.1.0",
         .comment = "timestamp:1700000000\tfile:quorvin-launcher",
         .expected = "Update refused: the signed comment"},
        {.name = "wrong key",
         .feed_version = "2.1.0",
         .comment = "quorvin-launcher 2.1.0 linux",
         .key = "stranger",
         .expected = "Signature verification failed: signed with a different key"},
        {.name = "endless feed",
         .feed_version = "2.1.0",
         .comment = "quorvin-launcher 2.1.0 linux",
         .feed_override = endless_feed,
         .expected = "Failed to check for updates: the feed is larger than 65536 bytes"},
        {.name = "endless download, length declared",
         .feed_version = "2.1.0",
         .comment = "quorvin-launcher 2.1.0 linux",
         .body = Body::endless_declared,
         .expected =
             "Failed to download update: the update declares 1048576 bytes, more than the limit of 65536 "
             "bytes"},
        {.name = "endless download, no length",
         .feed_version = "2.1.0",
         .comment = "quorvin-launcher 2.1.0 linux",
         .body = Body::endless_undeclared,
         .expected = "Failed to download update: the update is larger than the limit of 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder and server for each case let the request count start at zero and the
        // listing of the folder start with one file.
        TempDir dir;
        auto executable = dir / "quorvin-launcher";
        test_support::write_file(executable, kOld);
        ::chmod(executable.c_str(), 0750);
        test_support::HttpTestServer server;

        // The payload is always the real one; a row changes the key, the comment or the kind of
        // signature. An empty result means the tool failed, which must not be mistaken for a
        // refusal by the updater.
        std::string signature = minisign.sign(c.key, kPayload, c.comment, c.legacy);
        ASSERT_FALSE(signature.empty());
        test_support::TestResponse download;
        download.body = kPayload;
        // The zeros fill the 30-byte payload up to exactly 1048576 bytes, the number in the
        // expected text. With the length declared, the update can be refused from the header;
        // without it, the updater has to stop while counting received bytes.
        if (c.body != Body::payload) {
            // Signed bytes followed by far more than the limit.
            download.body = kPayload + std::string((1 << 20) - kPayload.size(), '\0');
            download.fault = c.body == Body::endless_undeclared ? test_support::BodyFault::no_content_length
                                                                : test_support::BodyFault::none;
        }
        server.set_route("/files/quorvin-launcher", download);
        Json feed = {{"version", c.feed_version},
                     {"url", server.url("/files/quorvin-launcher")},
                     {"signature", downloader::base64_encode(signature)}};
        server.set_route("/linux/latest.json",
                         {200, c.feed_override.empty() ? feed.dump() : c.feed_override});

        auto http = downloader::HttpClient::create();
        ASSERT_TRUE(http);
        // The last value is the download limit for this test. The current version 2.0.1 makes the
        // feeds for 1.0.0 and 2.0.1 end as "none".
        shell::UpdaterSettings settings{server.url("/{{target}}/latest.json"),
                                        minisign.configured_key("release"), "2.0.1", kDownloadLimit};
        shell::SelfUpdater updater(settings, *http, executable);
        // Runs check, download and install as the launcher would and stops at the first failure.
        // "No update" is turned into the error "none", so one expected text can describe every way
        // of not installing.
        auto outcome = [&]() -> runtime::Status {
            auto found = updater.check();
            if (!found) return std::unexpected(found.error());
            if (!*found) return std::unexpected(std::string("none"));
            auto verified = updater.download(**found, {});
            if (!verified) return std::unexpected(verified.error());
            return updater.install(*verified);
        }();

        std::vector<std::string> names;
        // The listing is made before the cases split, so it covers installed and refused updates
        // alike: a successful install must also have moved or removed any temporary file it used.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"quorvin-launcher"}) << "no temporary file is left behind";
        struct stat info {};
        ASSERT_EQ(::stat(executable.c_str(), &info), 0);
        // 0750 differs from the 0755 used in the fixture tests. An installer that set a fixed mode
        // would fail one of the two, so the mode has to come from the file being replaced.
        EXPECT_EQ(info.st_mode & 0777, 0750u);
        if (c.expected.empty()) {
            EXPECT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(test_support::read_file(executable), kPayload);
            // A successful outcome holds no error, so the checks below must not run for it.
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_NE(outcome.error().find(c.expected), std::string::npos) << outcome.error();
        EXPECT_EQ(test_support::read_file(executable), kOld);
        // A refusal decided by the signature alone fetches nothing.
        if (c.expected.starts_with("Update refused") || c.expected.starts_with("Signature")) {
            // The signed comment, the key and the kind of signature can be judged from the feed
            // alone. The size refusals are left out here, as those depend on the server's answer
            // to the download request.
            EXPECT_EQ(server.request_count("/files/quorvin-launcher"), 0u);
        }
    }
}
