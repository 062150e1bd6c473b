// Applying a staged archive: the install, a missing archive, files wrong after unpacking.
#include "downloader/update/apply_staged_update.h"

#include <gtest/gtest.h>

#include "downloader/inventory/local_inventory.h"
#include "downloader/update/download_complete.h"
#include "published_client.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;

// Runs apply_staged_update on a small archive published into a temporary directory, and checks the
// returned DownloadComplete, the recorded events and what is left on disk. SetUp makes a new
// client, archive and staged update for each test. A test first arranges the install directory,
// the archive or the manifest, then calls apply(), and hands the answer to
// expect_one_complete_event, which compares it with what events_ recorded.
class ApplyStagedUpdate : public testing::Test {
  protected:
    void SetUp() override {
        auto created = HttpClient::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        client_ = *created;
        // The tests rely on these contents: two files give the count of 2, and "aaaa" is the
        // content whose MD5 shows up in the verification error.
        published_ = test_support::publish_client(temp_, {{"orvik", "new binary"}, {"data/a.otb", "aaaa"}});
        staged_ = StagedUpdate{published_.archive_path, published_.manifest, temp_};
    }

    DownloadComplete apply() {
        return apply_staged_update(events_, *client_, staged_, install_, std::nullopt);
    }

    // The steps the apply reached, then its one completion, which must carry the answered record.
    void expect_one_complete_event(const DownloadComplete& answered, std::vector<std::string> steps) {
        auto events = events_.events();
        // The size is asserted first so that the indexing and back() below stay in range. It also
        // rules out a second completion or an extra step.
        ASSERT_EQ(events.size(), steps.size() + 1);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(events[i].first, "download-step");
            EXPECT_EQ(events[i].second.dump(), nlohmann::ordered_json({{"step", steps[i]}}).dump());
        }
        EXPECT_EQ(events.back().first, "download-complete");
        EXPECT_EQ(events.back().second.dump(), to_json(answered).dump());
    }

    // Members are initialised in the order they are declared, so root_ has to come before install_
    // and temp_, whose initialisers read it.
    test_support::TempDir root_;
    const fs::path install_ = root_ / "Quorvin/orvik";
    const fs::path temp_ = root_ / "Quorvin/temp";
    std::shared_ptr<HttpClient> client_;
    test_support::PublishedClient published_;
    StagedUpdate staged_;
    test_support::RecordingSink events_;
};

TEST_F(ApplyStagedUpdate, InstallsCountsManifestFilesAndRemovesTemp) {
    test_support::write_file(install_ / "orvik", "old binary");
    // This file already has the published content and only "orvik" differs, yet the expected count
    // is 2: it covers the manifest's files, not just the changed ones.
    test_support::write_file(install_ / "data/a.otb", "aaaa");

    auto answered = apply();

    EXPECT_EQ(answered, (DownloadComplete{true, {}, 2}));
    expect_one_complete_event(answered, {"unpacking", "verifying"});
    EXPECT_EQ(read_local_files(install_), published_.manifest.files);
    EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(ApplyStagedUpdate, MissingArchiveFailsAsExtractionAndKeepsTemp) {
    // SetUp has already staged the archive, so removing it here lets the apply reach "unpacking"
    // but not "verifying".
    fs::remove(staged_.archive_path);

    auto answered = apply();

    ASSERT_FALSE(answered.success);
    ASSERT_EQ(answered.errors.size(), 1u);
    EXPECT_TRUE(answered.errors[0].starts_with("Extraction failed: Failed to open zip: "))
        << answered.errors[0];
    EXPECT_EQ(answered.files_downloaded, 0u);
    expect_one_complete_event(answered, {"unpacking"});
    EXPECT_TRUE(fs::exists(temp_));
}

TEST_F(ApplyStagedUpdate, WrongFilesAfterUnpackingDeleteTheArchiveButKeepTemp) {
    // Only the manifest changes, while the archive still holds "aaaa". Unpacking therefore
    // succeeds and verification finds one file with the wrong hash and, through the entry added
    // below, one that is absent.
    staged_.manifest.files["data/a.otb"].hash = test_support::md5_of("bbbb");
    staged_.manifest.files["data/b.otb"] = {4, test_support::md5_of("bbbb")};

    auto answered = apply();

    EXPECT_EQ(answered,
              (DownloadComplete{false,
                                {"Post-extraction verification failed (2 files): data/a.otb: expected " +
                                 test_support::md5_of("bbbb") + ", got " + test_support::md5_of("aaaa") +
                                 "; data/b.otb: missing after extraction"},
                                0}));
    expect_one_complete_event(answered, {"unpacking", "verifying"});
    EXPECT_FALSE(fs::exists(staged_.archive_path));
    EXPECT_TRUE(fs::is_directory(temp_));
}

}  // namespace
}  // namespace downloader
