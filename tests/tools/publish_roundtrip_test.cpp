// What quorvin-publish writes, served from a loopback CDN, installed by the launcher's own download run and
// HD map synchronisation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <variant>

#include "downloader/hdmap/hdmap_sync.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/manifest/fetch_manifest.h"
#include "downloader/update/download_run.h"
#include "http_test_server.h"
#include "platform/folders.h"
#include "publisher/publish_client.h"
#include "publisher/publish_hdmap.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// tmp_ is declared first, so it is destroyed last, after the server and the client that work with
// files below it.
class PublishRoundTrip : public testing::Test {
  protected:
    // Serves every file below `folder` at "/<path below folder>", as a static CDN host does.
    void serve(const fs::path& folder) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            // Routes are relative to cdn, not to the folder passed in: cdn/client/c.zip becomes
            // /client/c.zip. That is why the tests use /client and /hdmap as base URLs.
            server_.set_route("/" + entry.path().lexically_relative(tmp_ / "cdn").generic_string(),
                              {.body_file = entry.path()});
        }
    }

    test_support::TempDir tmp_;
    test_support::HttpTestServer server_;
    std::shared_ptr<downloader::HttpClient> client_ = downloader::HttpClient::create().value();
    runtime::NullEventSink events_;
    const fs::path install_ = tmp_ / "home/Quorvin/orvik";
};

TEST_F(PublishRoundTrip, PublishedClientInstallsAndIsThenUpToDate) {
    const fs::path source = tmp_ / "client";
    // The script is made executable below because the test later expects the owner's execute bit
    // to survive the archive and the installation.
    write_file(source / "orvik", "#!/bin/sh\nexit 0\n");
    ::chmod((source / "orvik").c_str(), 0755);
    write_file(source / "data/things.dat", test_support::random_bytes(200'000, 3));
    // A client publication must leave this folder out, although it lies inside the client; the
    // installed tree is checked for its absence.
    write_file(source / "data/hdmap/world.otbm", "belongs to the HD map");
    // The link target is the relative text data, and the installed link must hold the same text
    // rather than a copy of the folder.
    fs::create_directory_symlink("data", source / "current");
    ASSERT_TRUE(
        publisher::publish_client(source, tmp_ / "cdn/client", {.version = 3, .archive_name = "c.zip"}));
    serve(tmp_ / "cdn/client");
    const std::string base = server_.url("/client");

    auto manifest = downloader::fetch_manifest(*client_, base);
    ASSERT_TRUE(manifest) << manifest.error();
    // The empty inventory stands for a machine with nothing installed, so everything has to be
    // downloaded.
    auto outcome =
        downloader::run_download(events_, *client_, base, install_, *manifest, {}, std::nullopt, false);
    ASSERT_TRUE(std::holds_alternative<downloader::Updated>(outcome));
    // The inventory states size and MD5; the published SHA-256 is there for launchers that check it.
    auto published = manifest->files;
    // Clears the digests in a copy, because the manifest itself is passed to the second run
    // unchanged.
    for (auto& [path, entry] : published) entry.sha256.clear();
    // Comparing the whole inventories catches extra files as well as missing or altered ones.
    EXPECT_EQ(downloader::read_local_files(install_), published);
    EXPECT_EQ(fs::status(install_ / "orvik").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(fs::read_symlink(install_ / "current"), "data");
    EXPECT_FALSE(fs::exists(install_ / "data/hdmap"));

    // The second run gets the same manifest but the real inventory of the install folder, so it
    // must find nothing to do. The archive's request count stays at 1 over both runs.
    auto again = downloader::run_download(events_, *client_, base, install_, *manifest,
                                          downloader::read_local_files(install_), std::nullopt, false);
    EXPECT_TRUE(std::holds_alternative<downloader::UpToDate>(again));
    EXPECT_EQ(server_.body_request_count("/client/c.zip"), 1u);
}

TEST_F(PublishRoundTrip, NewHdmapRevisionFetchesOnlyTheChangedFiles) {
    const fs::path source = tmp_ / "hdmap";
    write_file(source / "world.otbm", test_support::random_bytes(100'000, 1));
    write_file(source / "minimap.otmm", "minimap");
    ASSERT_TRUE(publisher::publish_hdmap(source, tmp_ / "cdn/hdmap", "r1"));
    serve(tmp_ / "cdn/hdmap");
    const std::string base = server_.url("/hdmap");
    const fs::path installed = platform::hdmap_dir(install_);

    // The call's result is not examined here; the installed files and the revision in atlas.json
    // show whether it worked.
    downloader::sync_hdmap(events_, install_, *client_, base, false);
    EXPECT_EQ(read_file(installed / "world.otbm"), read_file(source / "world.otbm"));
    EXPECT_EQ(read_file(installed / "minimap.otmm"), "minimap");
    EXPECT_EQ(read_file(installed / "atlas.json"), R"({"rev":"r1"})");

    // Only the minimap changes between r1 and r2, while world.otbm stays identical.
    write_file(source / "minimap.otmm", "minimap, second edition");
    ASSERT_TRUE(publisher::publish_hdmap(source, tmp_ / "cdn/hdmap", "r2"));
    // Serving the folder again adds routes for the files that r2 wrote; without it the second
    // synchronisation could not fetch them.
    serve(tmp_ / "cdn/hdmap");
    downloader::sync_hdmap(events_, install_, *client_, base, false);
    EXPECT_EQ(read_file(installed / "minimap.otmm"), "minimap, second edition");
    EXPECT_EQ(read_file(installed / "atlas.json"), R"({"rev":"r2"})");
    // Counted over both synchronisations: the world file was fetched once, under r1, and never
    // asked for under r2.
    EXPECT_EQ(server_.request_count("/hdmap/r1/world.otbm"), 1u);
    EXPECT_EQ(server_.request_count("/hdmap/r2/world.otbm"), 0u);
    EXPECT_EQ(server_.request_count("/hdmap/r2/minimap.otmm"), 1u);
}

}  // namespace
