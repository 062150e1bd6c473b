// A manifest that requires SHA-256, against a loopback CDN: bytes whose MD5 matches the manifest while their
// SHA-256 does not (what an MD5 collision would give) are refused on every way client files are written,
// and the install stays as it was; correct bytes install, and the next launch trusts them from its record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <variant>

#include "downloader/hdmap/hdmap_file_download.h"
#include "downloader/inventory/digest_record.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/update/apply_staged_update.h"
#include "downloader/update/download_run.h"
#include "downloader/update/install_check.h"
#include "http_test_server.h"
#include "published_client.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using test_support::HttpTestServer;
using test_support::TestResponse;

const std::string kWrongSha256(64, 'e');

std::map<std::string, std::string> version(std::string binary) {
    return {{"orvik", std::move(binary)},
            {"data/a.bin", test_support::random_bytes(200'000, 2)},
            {"data/b.bin", test_support::random_bytes(200'000, 3)}};
}

std::string errors_of(const DownloadOutcome& outcome) {
    std::string joined;
    if (const auto* failed = std::get_if<Failed>(&outcome))
        for (const auto& text : failed->errors) joined += text + "; ";
    return joined;
}

class Sha256Required : public testing::Test {
  protected:
    void SetUp() override {
        auto created = HttpClient::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        client_ = *created;
    }
    void TearDown() override { ::unsetenv(kWholeArchiveVariable); }

    test_support::PublishedClient publish(const std::string& folder, std::string binary) {
        auto published = test_support::publish_client(root_ / folder, version(std::move(binary)));
        test_support::require_sha256(published.manifest, published.files, published.archive_bytes());
        server_.set_route("/client.zip", TestResponse{.body = published.archive_bytes()});
        return published;
    }

    DownloadOutcome run(const Manifest& manifest, bool client_running = false,
                        KnownDigests* known = nullptr) {
        return run_download(events_, *client_, server_.base_url(), install_, manifest,
                            read_local_files(install_, known, true), std::nullopt, client_running, known);
    }

    test_support::TempDir root_;
    const fs::path install_ = root_ / "share/Quorvin/orvik";
    HttpTestServer server_;
    std::shared_ptr<HttpClient> client_;
    test_support::RecordingSink events_;
};

enum class Way { whole_archive, streamed_first_install, by_ranges, staged, staged_by_ranges };

struct RefusalCase {
    const char* label;
    Way way;
    // The archive's SHA-256 in the manifest is wrong (its MD5 right).
    bool archive_wrong;
    // The SHA-256 of "orvik" in the manifest is wrong (its MD5 right).
    bool file_wrong;
    const char* error;
};

TEST_F(Sha256Required, BytesWhoseMd5MatchesButSha256DoesNotAreRefused) {
    // A changed file can only reach the CDN inside a changed archive: where a file is wrong, so is the
    // archive. The whole archive's SHA-256 refuses it wherever the archive is fetched whole (and vouches for
    // the files unpacked from it); the update by range must refuse the file before the whole archive refuses
    // itself.
    const RefusalCase cases[] = {
        {"whole archive", Way::whole_archive, true, false, "Archive SHA-256 mismatch: expected eeee"},
        {"whole archive, file", Way::whole_archive, true, true, "Archive SHA-256 mismatch: expected eeee"},
        {"streamed first install", Way::streamed_first_install, true, false, "Archive SHA-256 mismatch"},
        {"streamed first install, file", Way::streamed_first_install, true, true, "Archive SHA-256 mismatch"},
        {"update by range", Way::by_ranges, true, true, "Archive SHA-256 mismatch"},
        {"staged whole archive", Way::staged, true, false, "Archive SHA-256 mismatch"},
        {"staged update by range", Way::staged_by_ranges, true, true, "Archive SHA-256 mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root_ / "share");
        std::optional<FileMap> before;
        if (c.way != Way::streamed_first_install) {
            auto installed = publish("cdn1", "version one");
            const auto first = run(installed.manifest);
            ASSERT_TRUE(std::holds_alternative<Updated>(first)) << errors_of(first);
            before = read_local_files(install_, nullptr, true);
        }
        auto next = publish("cdn2", "version two");
        if (c.archive_wrong) next.manifest.archive.sha256 = kWrongSha256;
        if (c.file_wrong) next.manifest.files["orvik"].sha256 = kWrongSha256;
        if (c.way == Way::whole_archive || c.way == Way::staged) ::setenv(kWholeArchiveVariable, "1", 1);
        const bool client_running = c.way == Way::staged || c.way == Way::staged_by_ranges;

        const DownloadOutcome outcome = run(next.manifest, client_running);
        ::unsetenv(kWholeArchiveVariable);
        ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
        EXPECT_NE(errors_of(outcome).find(c.error), std::string::npos) << errors_of(outcome);
        if (before) {
            EXPECT_EQ(read_local_files(install_, nullptr, true), *before);
        } else {
            EXPECT_TRUE(read_local_files(install_).empty());
        }
    }
}

TEST_F(Sha256Required, CorrectBytesInstallAndTheNextLaunchTrustsTheRecord) {
    auto published = publish("cdn", "version one");
    KnownDigests first;
    ASSERT_TRUE(std::holds_alternative<Updated>(run(published.manifest, false, &first)));
    EXPECT_TRUE(is_up_to_date(published.manifest.files, read_local_files(install_, nullptr, true), true));
    const fs::path record = root_ / "install_digests.bin";
    ASSERT_TRUE(write_digest_record(record, first, INT64_MAX));

    std::vector<RememberedFile> remembered = read_digest_record(record, 100);
    ASSERT_EQ(remembered.size(), published.files.size());
    for (const auto& file : remembered) EXPECT_EQ(file.sha256.size(), 64u);
    // Stand-in digests show that every file is taken on trust rather than read.
    {
        std::vector<RememberedFile> stand_ins = remembered;
        for (auto& file : stand_ins) file.sha256 = std::string(64, 'a');
        KnownDigests known;
        known.remember(stand_ins);
        for (const auto& [path, entry] : read_local_files(install_, &known, true))
            EXPECT_EQ(entry.sha256, std::string(64, 'a')) << path;
    }
    // A record without SHA-256 (an older one, or a run that did not need it) makes the files be read again.
    {
        std::vector<RememberedFile> without = remembered;
        for (auto& file : without) {
            file.md5 = std::string(32, 'a');
            file.sha256.clear();
        }
        KnownDigests known;
        known.remember(without);
        EXPECT_EQ(read_local_files(install_, &known, true), read_local_files(install_, nullptr, true));
    }

    const std::size_t requests = server_.requests().size();
    KnownDigests second;
    second.remember(remembered);
    EXPECT_TRUE(std::holds_alternative<UpToDate>(run(published.manifest, false, &second)));
    EXPECT_EQ(server_.requests().size(), requests);

    // An update staged while the client runs carries the requirement to its apply, which checks it.
    auto next = publish("cdn2", "version two");
    auto staged = run(next.manifest, true);
    ASSERT_TRUE(std::holds_alternative<Staged>(staged)) << errors_of(staged);
    EXPECT_TRUE(std::get<Staged>(staged).update.manifest.sha256_required);
    EXPECT_TRUE(
        apply_staged_update(events_, *client_, std::get<Staged>(staged).update, install_, std::nullopt)
            .success);
    EXPECT_TRUE(is_up_to_date(next.manifest.files, read_local_files(install_, nullptr, true), true));
}

TEST_F(Sha256Required, AnHdmapFileIsCheckedBeforeItIsRenamedIntoPlace) {
    const std::string content = test_support::random_bytes(5000, 7);
    server_.set_route("/r1/world.otbm", TestResponse{.body = content});
    const fs::path folder = root_ / "hdmap";
    test_support::write_file(folder / "world.otbm", "the old map");
    const ManifestEntry wrong{content.size(), test_support::md5_of(content), kWrongSha256};
    const ManifestEntry right{content.size(), test_support::md5_of(content),
                              test_support::sha256_of(content)};

    auto refused = download_hdmap_file(events_, *client_, server_.base_url(), "r1", "world.otbm", wrong,
                                       folder, 0, content.size(), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(hdmap_sha256_mismatch_prefix) + kWrongSha256 + ", got " +
                                   test_support::sha256_of(content));
    EXPECT_EQ(test_support::read_file(folder / "world.otbm"), "the old map");
    // Not required: the SHA-256 is not looked at.
    EXPECT_TRUE(download_hdmap_file(events_, *client_, server_.base_url(), "r1", "world.otbm", wrong, folder,
                                    0, content.size(), false));
    EXPECT_TRUE(download_hdmap_file(events_, *client_, server_.base_url(), "r1", "world.otbm", right, folder,
                                    0, content.size(), true));
    EXPECT_EQ(test_support::read_file(folder / "world.otbm"), content);
}

}  // namespace
}  // namespace downloader
