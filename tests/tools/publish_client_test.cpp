// Publishing a client folder: the manifest the launcher reads, the archive it unpacks, and the refusals.
#include "publisher/publish_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "downloader/extract_zip.h"
#include "downloader/hash_file.h"
#include "downloader/local_inventory.h"
#include "downloader/manifest.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

std::uint32_t permissions_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class PublishClient : public testing::Test {
  protected:
    test_support::TempDir tmp_;
    const fs::path client_ = tmp_ / "client";
    const fs::path out_ = tmp_ / "cdn";
};

// A macOS-like bundle: an executable, a private file, a framework with links, HD map files at both places.
TEST_F(PublishClient, ManifestAndArchiveReproduceTheFolder) {
    write_file(client_ / "orvik", "#!/bin/sh\necho orvik\n");
    ::chmod((client_ / "orvik").c_str(), 0755);
    write_file(client_ / "data/things/sprites.dat", std::string(300'000, 's'));
    write_file(client_ / "data/empty.bin", "");
    write_file(client_ / "keys.otml", "secret");
    ::chmod((client_ / "keys.otml").c_str(), 0600);
    write_file(client_ / "r\xC3\xA9sum\xC3\xA9.txt", "utf-8 name");
    const fs::path framework = client_ / "Orvik.app/Contents/Frameworks/X.framework";
    write_file(framework / "Versions/A/X", "library");
    fs::create_directory_symlink("A", framework / "Versions/Current");
    fs::create_symlink("Versions/Current/X", framework / "X");
    write_file(client_ / "data/hdmap/world.otbm", "map");
    write_file(client_ / "Orvik.app/Contents/Resources/data/hdmap/tile.png", "tile");
    fs::create_symlink("world.otbm", client_ / "data/hdmap/link");

    auto published =
        publisher::publish_client(client_, out_, {.version = 42, .archive_name = "orvik-42.zip"});
    ASSERT_TRUE(published) << published.error();

    auto manifest = downloader::parse_manifest(read_file(out_ / "manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(*manifest, *published);
    EXPECT_EQ(manifest->version, 42u);
    // Exactly what the launcher's own inventory sees: a fresh install of this folder is up to date.
    EXPECT_EQ(manifest->files, downloader::read_local_files(client_));
    EXPECT_EQ(manifest->files.size(), 6u);
    EXPECT_EQ(manifest->files.at("data/things/sprites.dat").size, 300'000u);
    EXPECT_EQ(manifest->archive.name, "orvik-42.zip");
    EXPECT_EQ(manifest->archive.size, fs::file_size(out_ / "orvik-42.zip"));
    EXPECT_EQ(manifest->archive.hash, downloader::hash_file(out_ / "orvik-42.zip").value());

    const fs::path install = tmp_ / "install";
    ASSERT_TRUE(downloader::extract_zip(out_ / "orvik-42.zip", install));
    EXPECT_EQ(downloader::read_local_files(install), manifest->files);
    EXPECT_EQ(permissions_of(install / "orvik"), 0755u);
    EXPECT_EQ(permissions_of(install / "keys.otml"), 0600u);
    const fs::path installed_framework = install / "Orvik.app/Contents/Frameworks/X.framework";
    ASSERT_TRUE(fs::is_symlink(installed_framework / "Versions/Current"));
    EXPECT_EQ(fs::read_symlink(installed_framework / "Versions/Current"), "A");
    ASSERT_TRUE(fs::is_symlink(installed_framework / "X"));
    EXPECT_EQ(read_file(installed_framework / "X"), "library");
    EXPECT_FALSE(fs::exists(install / "data/hdmap"));
    EXPECT_FALSE(fs::exists(install / "Orvik.app/Contents/Resources/data/hdmap"));
}

TEST_F(PublishClient, VersionDefaultsToOneMoreThanTheLastPublication) {
    write_file(client_ / "orvik", "v");
    struct Case {
        std::optional<std::uint32_t> version;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 1}, {std::nullopt, 2}, {4294967295u, 4294967295u}, {7, 7}, {std::nullopt, 8}};
    for (const auto& row : cases) {
        auto published =
            publisher::publish_client(client_, out_, {.version = row.version, .archive_name = "client.zip"});
        ASSERT_TRUE(published) << published.error();
        EXPECT_EQ(downloader::parse_manifest(read_file(out_ / "manifest.json"))->version, row.expected);
    }
    EXPECT_TRUE(fs::exists(out_ / "client.zip"));
}

TEST_F(PublishClient, RefusesWhatTheLauncherCouldNotInstall) {
    write_file(client_ / "orvik", "v");
    write_file(tmp_ / "only-hdmap/data/hdmap/a", "map");
    fs::create_directories(tmp_ / "empty");
    write_file(tmp_ / "outside/o", "o");
    write_file(tmp_ / "escape/a", "a");
    fs::create_symlink("../outside/o", tmp_ / "escape/climbs");
    write_file(tmp_ / "absolute/a", "a");
    fs::create_symlink(tmp_ / "absolute/a", tmp_ / "absolute/abs");
    write_file(tmp_ / "backslash/a\\b", "a");

    struct Case {
        fs::path client;
        fs::path out;
        std::string archive_name;
        std::string error;
    };
    const std::string t = tmp_.path().string();
    const Case cases[] = {
        {client_, out_, "", "Invalid archive name: "},
        {client_, out_, "..", "Invalid archive name: .."},
        {client_, out_, "a/b.zip", "Invalid archive name: a/b.zip"},
        {client_, out_, "a b.zip", "Invalid archive name: a b.zip"},
        {client_, out_, "c.zip?x", "Invalid archive name: c.zip?x"},
        {client_, out_, "c+1.zip", "Invalid archive name: c+1.zip"},
        {client_, out_, "manifest.json", "Invalid archive name: manifest.json"},
        {tmp_ / "missing", out_, "c.zip", "Not a folder: " + t + "/missing"},
        {tmp_ / "empty", out_, "c.zip", "No files to publish in " + t + "/empty"},
        {tmp_ / "only-hdmap", out_, "c.zip", "No files to publish in " + t + "/only-hdmap"},
        {client_, client_ / "cdn", "c.zip",
         "Output folder lies inside the published folder: " + t + "/client/cdn"},
        {client_, client_, "c.zip", "Output folder lies inside the published folder: " + t + "/client"},
        {tmp_ / "escape", out_, "c.zip", "Link leads outside the client folder: climbs -> ../outside/o"},
        {tmp_ / "absolute", out_, "c.zip",
         "Link leads outside the client folder: abs -> " + t + "/absolute/a"},
        {tmp_ / "backslash", out_, "c.zip", "Path is not UTF-8 or holds a backslash: a/b"},
    };
    for (const auto& row : cases) {
        auto published = publisher::publish_client(
            row.client, row.out, {.version = std::nullopt, .archive_name = row.archive_name});
        ASSERT_FALSE(published) << row.error;
        EXPECT_EQ(published.error(), row.error);
    }
    EXPECT_FALSE(fs::exists(out_ / "manifest.json"));
    EXPECT_FALSE(fs::exists(client_ / "cdn"));
}

}  // namespace
