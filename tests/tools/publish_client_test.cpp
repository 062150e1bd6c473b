// Publishing a client folder: the manifest the launcher reads, the archive it unpacks, and the refusals.
#include "publisher/publish_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "downloader/archive/extract_zip.h"
#include "downloader/chunking/block_table.h"
#include "downloader/chunking/chunk_index.h"
#include "downloader/chunking/chunk_inflate.h"
#include "downloader/inventory/hash_file.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/manifest/manifest.h"
#include "publisher/archive_layout.h"
#include "publisher/chunked_entry.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The records as the launcher's inventory states them: size and MD5 only.
downloader::FileMap without_sha256(downloader::FileMap files) {
    // The map is taken by value, so clearing the digests leaves the caller's manifest as it was.
    // Without this, comparing with read_local_files would fail on the digests alone.
    for (auto& [path, entry] : files) entry.sha256.clear();
    return files;
}

// Uses lstat, so a link is not followed. The mask drops the file type and keeps the permission,
// setuid, setgid and sticky bits. The struct starts zeroed, so a missing file gives 0 and fails a
// comparison with a real mode.
std::uint32_t permissions_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class PublishClient : public testing::Test {
  protected:
    test_support::TempDir tmp_;
    // The two folders lie side by side because an output folder inside the published one is
    // refused. Nothing here creates out_; the publisher does that itself.
    const fs::path client_ = tmp_ / "client";
    const fs::path out_ = tmp_ / "cdn";
};

// A macOS-like bundle: an executable, a private file, a framework with links, HD map files at both places.
TEST_F(PublishClient, ManifestAndArchiveReproduceTheFolder) {
    // Modes are set by chmod after writing, since the mode of a new file depends on the umask of
    // the process.
    write_file(client_ / "orvik", "#!/bin/sh\necho orvik\n");
    ::chmod((client_ / "orvik").c_str(), 0755);
    write_file(client_ / "data/things/sprites.dat", std::string(300'000, 's'));
    // A file without content must still be listed in the manifest and appear in the install.
    write_file(client_ / "data/empty.bin", "");
    write_file(client_ / "keys.otml", "secret");
    ::chmod((client_ / "keys.otml").c_str(), 0600);
    write_file(client_ / "r\xC3\xA9sum\xC3\xA9.txt", "utf-8 name");
    const fs::path framework = client_ / "Orvik.app/Contents/Frameworks/X.framework";
    write_file(framework / "Versions/A/X", "library");
    // Two links in a chain: X leads through Versions/Current, itself a link to A, to the file
    // Versions/A/X. Both must survive as links, with their relative targets.
    fs::create_directory_symlink("A", framework / "Versions/Current");
    fs::create_symlink("Versions/Current/X", framework / "X");
    write_file(client_ / "data/hdmap/world.otbm", "map");
    write_file(client_ / "Orvik.app/Contents/Resources/data/hdmap/tile.png", "tile");
    // A link inside the map folder has to stay out as well, just like the files beside it.
    fs::create_symlink("world.otbm", client_ / "data/hdmap/link");

    auto published =
        publisher::publish_client(client_, out_, {.version = 42, .archive_name = "orvik-42.zip"});
    ASSERT_TRUE(published) << published.error();

    auto manifest = downloader::parse_manifest(read_file(out_ / "manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    // The manifest parsed back from disk must equal the one returned to the caller, so nothing is
    // lost in writing or reading it.
    EXPECT_EQ(*manifest, published->manifest);
    EXPECT_EQ(manifest->version, 42u);
    // Exactly what the launcher's own inventory sees: a fresh install of this folder is up to date.
    EXPECT_EQ(without_sha256(manifest->files), downloader::read_local_files(client_));
    // The six are orvik, sprites.dat, empty.bin, keys.otml, the file with the accented name and
    // Versions/A/X. The links and the files below both hdmap folders are not counted.
    EXPECT_EQ(manifest->files.size(), 6u);
    EXPECT_EQ(manifest->files.at("data/things/sprites.dat").size, 300'000u);
    EXPECT_EQ(manifest->archive.name, "orvik-42.zip");
    EXPECT_EQ(manifest->archive.size, fs::file_size(out_ / "orvik-42.zip"));
    EXPECT_EQ(manifest->archive.hash, downloader::hash_file(out_ / "orvik-42.zip").value());

    const fs::path install = tmp_ / "install";
    ASSERT_TRUE(downloader::extract_zip(out_ / "orvik-42.zip", install));
    EXPECT_EQ(downloader::read_local_files(install), without_sha256(manifest->files));
    // The file map states neither modes nor links, so equality above says nothing about them and
    // they are checked one by one.
    EXPECT_EQ(permissions_of(install / "orvik"), 0755u);
    EXPECT_EQ(permissions_of(install / "keys.otml"), 0600u);
    const fs::path installed_framework = install / "Orvik.app/Contents/Frameworks/X.framework";
    ASSERT_TRUE(fs::is_symlink(installed_framework / "Versions/Current"));
    EXPECT_EQ(fs::read_symlink(installed_framework / "Versions/Current"), "A");
    ASSERT_TRUE(fs::is_symlink(installed_framework / "X"));
    // Reading through both links proves that the chain resolves inside the install folder.
    EXPECT_EQ(read_file(installed_framework / "X"), "library");
    EXPECT_FALSE(fs::exists(install / "data/hdmap"));
    EXPECT_FALSE(fs::exists(install / "Orvik.app/Contents/Resources/data/hdmap"));
}

// The rows publish into the same folder, so each default depends on the manifest the row before it
// wrote.
TEST_F(PublishClient, VersionDefaultsToOneMoreThanTheLastPublication) {
    write_file(client_ / "orvik", "v");
    struct Case {
        std::optional<std::uint32_t> version;
        std::uint32_t expected;
    };
    // The first row finds no manifest and gets 1. An explicit number may be the largest that 32
    // bits hold, and may also be lower than the last one, as 7 is. The row after 4294967295 names
    // its version, since one more would not fit. The final default then follows 7, not the highest
    // number ever published.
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
    // All this folder holds is left out of a publication, so it must be refused just like an empty
    // folder.
    write_file(tmp_ / "only-hdmap/data/hdmap/a", "map");
    fs::create_directories(tmp_ / "empty");
    write_file(tmp_ / "outside/o", "o");
    write_file(tmp_ / "escape/a", "a");
    // The target exists, so the refusal rests on where the link leads and not on a dangling link.
    // The ordinary file beside it gives the folder something to publish.
    fs::create_symlink("../outside/o", tmp_ / "escape/climbs");
    write_file(tmp_ / "absolute/a", "a");
    // An absolute link is refused even though it points into the same folder: on a player's
    // machine it would still name the path on the publisher's.
    fs::create_symlink(tmp_ / "absolute/a", tmp_ / "absolute/abs");
    // The literal holds a single backslash, which POSIX allows in a file name.
    write_file(tmp_ / "backslash/a\\b", "a");

    struct Case {
        fs::path client;
        fs::path out;
        std::string archive_name;
        std::string error;
    };
    // Some messages name the full path, so the expected texts need the temporary folder's own.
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
        // Compares the complete message, so a folder refused for another reason than the row's
        // would fail.
        EXPECT_EQ(published.error(), row.error);
    }
    // A refusal leaves nothing behind: no row has written a manifest, and the output folder inside
    // the client folder was not even created.
    EXPECT_FALSE(fs::exists(out_ / "manifest.json"));
    EXPECT_FALSE(fs::exists(client_ / "cdn"));
}

// The content of entry `name` read with libzip (which checks its CRC-32) from `archive`; empty on failure.
std::optional<std::string> entry_content(const fs::path& archive, const std::string& name) {
    // Opened read-only, since the caller's archive may be mostly zeroed and must not be altered by
    // reading it.
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, nullptr);
    if (zip == nullptr) return std::nullopt;
    std::optional<std::string> content;
    zip_stat_t stat;
    zip_file_t* file = nullptr;
    // The file is opened only once the entry's size is known. If either call fails, content stays
    // unset and the archive is still closed below.
    if (zip_stat(zip, name.c_str(), 0, &stat) == 0 && (file = zip_fopen(zip, name.c_str(), 0)) != nullptr) {
        std::string bytes(stat.size, '\0');
        // Returns the number of bytes read, or -1 on an error. An entry of no bytes gives 0, which
        // equals its size, and so yields an empty string and not a failure.
        const zip_int64_t read = zip_fread(file, bytes.data(), stat.size);
        char extra;
        // Reading past the end makes libzip compare the CRC-32.
        if (read == static_cast<zip_int64_t>(stat.size) && zip_fread(file, &extra, 1) == 0) content = bytes;
        zip_fclose(file);
    }
    // Closes the archive without writing anything back. The entry's handle has to be closed first,
    // as it is above.
    zip_discard(zip);
    return content;
}

// A player on the first publication updating to the second: the counts, and partial bytes that are exactly
// the changed entries' spans plus the central directory. A copy of the new archive that holds only those
// bytes (the rest zeroed) still yields every changed entry intact, so the partial update is enough.
TEST_F(PublishClient, UpdateCostOfASmallChange) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> change;
        std::size_t changed, added, removed;
        // The entries a player has to download: those changed or added. A removed file appears in
        // none, since deleting it needs no bytes.
        std::vector<std::string> fetched;
        std::string archive_name = "client.zip";
    };
    const Case cases[] = {
        {"no change", [](const fs::path&) {}, 0, 0, 0, {}},
        {"changed file",
         [](const fs::path& c) { write_file(c / "data/things.dat", test_support::random_bytes(120'000, 9)); },
         1,
         0,
         0,
         {"data/things.dat"}},
        {"added file",
         [](const fs::path& c) { write_file(c / "modules/new/module.lua", "-- new\n"); },
         0,
         1,
         0,
         {"modules/new/module.lua"}},
        {"removed file", [](const fs::path& c) { fs::remove(c / "init.lua"); }, 0, 0, 1, {}},
        {"changed, added and removed",
         [](const fs::path& c) {
             // The new script is exactly as long as the old one, so the change cannot be told from
             // the file size.
             write_file(c / "orvik", "#!/bin/sh\necho v2\n");
             write_file(c / "readme.txt", std::string(40'000, 'r'));
             fs::remove(c / "init.lua");
         },
         1,
         1,
         1,
         {"orvik", "readme.txt"}},
        {"mode only",
         [](const fs::path& c) { ::chmod((c / "init.lua").c_str(), 0755); },
         1,
         0,
         0,
         {"init.lua"}},
        {"link retargeted",
         [](const fs::path& c) {
             // Only the link's target changes, from data to orvik. An archive stores a link as an
             // entry whose content is the target, so it counts as one changed file.
             fs::remove(c / "current");
             fs::create_symlink("orvik", c / "current");
         },
         1,
         0,
         0,
         {"current"}},
        {"unchanged under a new archive name", [](const fs::path&) {}, 0, 0, 0, {}, "client-2.zip"},
    };
    for (const auto& row : cases) {
        // The label names the row's folders, so labels must differ. Each row then has a first
        // publication of its own, and its versions are 1 and 2.
        const fs::path client = tmp_ / row.label / "client";
        const fs::path out = tmp_ / row.label / "cdn";
        write_file(client / "orvik", "#!/bin/sh\necho v1\n");
        ::chmod((client / "orvik").c_str(), 0755);
        write_file(client / "init.lua", std::string(3000, 'i'));
        // Random bytes do not compress, so this file makes up most of the archive, and a change to
        // it costs far more than a change to the others.
        write_file(client / "data/things.dat", test_support::random_bytes(120'000, 8));
        fs::create_symlink("data", client / "current");
        auto first = publisher::publish_client(client, out, {.version = std::nullopt});
        ASSERT_TRUE(first) << first.error();
        EXPECT_FALSE(first->update_cost) << row.label;
        // An empty reason means that there was no earlier publication at all; one that exists but
        // cannot be used gives a text instead.
        EXPECT_EQ(first->no_update_cost, "") << row.label;

        row.change(client);
        auto second = publisher::publish_client(client, out,
                                                {.version = std::nullopt, .archive_name = row.archive_name});
        ASSERT_TRUE(second) << second.error();
        ASSERT_TRUE(second->update_cost) << row.label << ": " << second->no_update_cost;
        const auto& cost = *second->update_cost;
        EXPECT_EQ(cost.from_version, 1u) << row.label;
        EXPECT_EQ(cost.to_version, 2u) << row.label;
        EXPECT_EQ(cost.files_changed, row.changed) << row.label;
        EXPECT_EQ(cost.files_added, row.added) << row.label;
        EXPECT_EQ(cost.files_removed, row.removed) << row.label;

        const fs::path archive = out / row.archive_name;
        EXPECT_EQ(cost.full_update_bytes, fs::file_size(archive)) << row.label;
        auto layout = publisher::read_archive_layout(archive);
        ASSERT_TRUE(layout) << layout.error();
        // Starts as zeros in the archive's full length, so every kept span can lie at its real
        // offset, where the central directory expects it.
        std::string partial(layout->archive_size, '\0');
        const std::string bytes = read_file(archive);
        // Replaces a span by one of equal length, so the size of partial and all later offsets
        // stay the same.
        const auto keep = [&](std::uint64_t offset, std::uint64_t length) {
            partial.replace(offset, length, bytes, offset, length);
        };
        // libzip finds entries through the central directory, so without it no entry in the copy
        // could be opened.
        keep(layout->directory_offset, layout->directory_bytes());
        std::uint64_t fetched_bytes = 0;
        for (const auto& entry : layout->entries) {
            if (std::ranges::find(row.fetched, entry.name) == row.fetched.end()) continue;
            keep(entry.offset, entry.span);
            // The sum is taken from the layout of the new archive and not from the reported cost,
            // so that the checks below compare two separate calculations.
            fetched_bytes += entry.span;
        }
        EXPECT_EQ(cost.changed_entry_bytes, fetched_bytes) << row.label;
        EXPECT_EQ(cost.directory_bytes, layout->directory_bytes()) << row.label;
        // The directory is counted even if nothing changed: in the first row no entry is fetched
        // and the whole cost is the directory.
        EXPECT_EQ(cost.partial_update_bytes(), fetched_bytes + layout->directory_bytes()) << row.label;
        // Holds for the largest change too, since every row leaves at least one entry that need
        // not be fetched.
        EXPECT_LT(cost.partial_update_bytes(), cost.full_update_bytes) << row.label;

        const fs::path partial_archive = tmp_ / row.label / "partial.zip";
        write_file(partial_archive, partial);
        for (const auto& name : row.fetched) {
            const auto content = entry_content(partial_archive, name);
            ASSERT_TRUE(content) << row.label << ": " << name;
            // A link's entry holds its target as text, so it is compared with the target and not
            // with the content of the file it leads to.
            EXPECT_EQ(*content, fs::is_symlink(client / name) ? fs::read_symlink(client / name).string()
                                                              : read_file(client / name))
                << row.label << ": " << name;
        }
    }
}

// Without a complete earlier publication there is nothing to compare with; the new one is still written.
TEST_F(PublishClient, NoUpdateCostWithoutACompleteEarlierPublication) {
    write_file(client_ / "orvik", "v");
    struct Case {
        const char* label;
        // Runs between the two publications and damages what the first one wrote, so the second
        // meets it as its earlier publication.
        std::function<void()> damage;
        std::string reason;
    };
    const std::string o = out_.string();
    const Case cases[] = {
        {"first publication", [&] { fs::remove_all(out_); }, ""},
        {"archive removed", [&] { fs::remove(out_ / "client.zip"); },
         "the archive its manifest names is missing: " + o + "/client.zip"},
        {"archive cut short", [&] { fs::resize_file(out_ / "client.zip", 40); },
         "the archive its manifest names has another size: " + o + "/client.zip"},
        {"archive of the listed size without an end record",
         [&] {
             // Keeps the listed size, so the size check passes and the failure comes only when the
             // directory is read.
             const auto size = fs::file_size(out_ / "client.zip");
             write_file(out_ / "client.zip", std::string(size, 'x'));
         },
         "Cannot read the central directory of " + o + "/client.zip: no end-of-central-directory record"},
        {"unreadable manifest", [&] { write_file(out_ / "manifest.json", "{"); },
         "the manifest in " + o + " cannot be read: "},
    };
    for (const auto& row : cases) {
        // Names version 5 itself, although the row before left version 6. This publication also
        // replaces whatever the previous row damaged.
        ASSERT_TRUE(publisher::publish_client(client_, out_, {.version = 5}));
        row.damage();
        auto published = publisher::publish_client(client_, out_, {.version = 6});
        ASSERT_TRUE(published) << row.label << ": " << published.error();
        EXPECT_FALSE(published->update_cost) << row.label;
        // Only the start is compared, since a reason may end in the parser's own words. Every text
        // starts with an empty string, so the first row is really decided by the emptiness check
        // below.
        EXPECT_TRUE(published->no_update_cost.starts_with(row.reason))
            << row.label << ": " << published->no_update_cost;
        EXPECT_EQ(row.reason.empty(), published->no_update_cost.empty()) << row.label;
        // Whatever was wrong with the earlier files, the new manifest must be in place and
        // readable.
        EXPECT_EQ(downloader::parse_manifest(read_file(out_ / "manifest.json"))->version, 6u) << row.label;
    }
}

// The chunk-level figure needs both chunk indexes: a moved large file then costs nothing but the index, and
// the report says so beside the whole-entry figure.
TEST_F(PublishClient, ChunkLevelCostOnlyWithBothChunkIndexes) {
    struct Case {
        const char* label;
        bool first_chunked;
        bool second_chunked;
        // Runs after the first publication. A cut index must cost only the chunk-level figure, and
        // the whole-entry cost is still required below.
        std::function<void()> damage;
        bool chunk_level;
    };
    const Case cases[] = {
        {"both chunked", true, true, [] {}, true},
        {"earlier not chunked", false, true, [] {}, false},
        {"new one not chunked", true, false, [] {}, false},
        {"earlier index cut short", true, true, [&] { fs::resize_file(out_ / "client.zip.chunks", 100); },
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // Both folders are cleared, since the files moved and the index written by the previous
        // row would otherwise enter into this row's counts.
        fs::remove_all(client_);
        fs::remove_all(out_);
        write_file(client_ / "orvik", "v1");
        write_file(client_ / "data/big.bin", test_support::random_bytes(1536 << 10, 11));
        ASSERT_TRUE(publisher::publish_client(client_, out_, {.version = 1, .chunked = row.first_chunked}));
        row.damage();
        write_file(client_ / "orvik", "v2");
        // A rename gives one added and one removed path with the same content. By whole entries
        // the file must be fetched again, while by chunks the player already has all of it.
        fs::rename(client_ / "data/big.bin", client_ / "data/moved.bin");
        auto published =
            publisher::publish_client(client_, out_, {.version = 2, .chunked = row.second_chunked});
        ASSERT_TRUE(published) << published.error();
        ASSERT_TRUE(published->update_cost) << published->no_update_cost;
        const auto& cost = *published->update_cost;
        const auto text = publisher::update_cost_text(cost);
        const auto json = publisher::update_cost_json(cost);
        EXPECT_EQ(cost.files_added, 1u);
        EXPECT_EQ(cost.files_changed, 1u);
        ASSERT_EQ(cost.chunked.has_value(), row.chunk_level);
        EXPECT_EQ(text.find("chunked update:") != std::string::npos, row.chunk_level) << text;
        // Text and JSON both have to leave the figure out when it is unknown, so that nobody reads
        // a zero as a free update.
        EXPECT_EQ(json.contains("chunked_update_bytes"), row.chunk_level) << json;
        if (!row.chunk_level) continue;

        auto layout = publisher::read_archive_layout(out_ / "client.zip");
        ASSERT_TRUE(layout) << layout.error();
        const auto orvik = std::ranges::find(layout->entries, "orvik", &publisher::ArchiveEntryRecord::name);
        ASSERT_NE(orvik, layout->entries.end());
        const auto index_size = fs::file_size(out_ / "client.zip.chunks");
        // The moved file is rebuilt from chunks at a cost of 0 chunk bytes. The changed orvik is
        // fetched as a whole entry, and the index is paid for in full.
        EXPECT_EQ(cost.chunked->files_from_chunks, 1u);
        EXPECT_EQ(cost.chunked->chunk_bytes, 0u);
        EXPECT_EQ(cost.chunked->entry_bytes, orvik->span);
        EXPECT_EQ(cost.chunked->index_bytes, index_size);
        EXPECT_EQ(cost.chunked_update_bytes(), orvik->span + index_size + layout->directory_bytes());
        // The 1'572'864 random bytes do not compress, so fetching the moved file as a whole entry
        // costs more than its own size.
        EXPECT_GT(cost.partial_update_bytes(), 1536u << 10);
        EXPECT_EQ(json["chunked_update_bytes"], cost.chunked_update_bytes());
        EXPECT_EQ(json["whole_entry_bytes"], orvik->span);
        EXPECT_NE(
            text.find("  chunked update:      " + std::to_string(cost.chunked_update_bytes()) + " bytes ("),
            std::string::npos)
            << text;
    }
}

// The chunk index states the modes of the files it does not cover: the common one and the others by name,
// or none past the bound, so that a launcher reads them from the directory instead.
TEST_F(PublishClient, TheChunkIndexStatesTheModesOfTheFilesItDoesNotCover) {
    // The ZIP format's external attributes hold a Unix mode in their upper 16 bits. Octal 0100644,
    // a regular file with mode 0644, is 0x81A4 and becomes 0x81A40000; the executable one becomes
    // 0x81ED0000.
    constexpr std::uint32_t plain = 0100644u << 16;
    constexpr std::uint32_t executable = 0100755u << 16;
    struct Case {
        const char* label;
        // Each row has fewer executables than plain files, so 0644 is the common mode and the
        // executables are the exceptions. With the counts turned round, the checks on the common
        // mode would fail.
        std::size_t executables;
        std::size_t plain_files;
        bool stated;
    };
    const Case cases[] = {
        {"a few executables", 2, 3, true},
        {"as many executables as an index lists", downloader::kMaxIndexedModeExceptions,
         downloader::kMaxIndexedModeExceptions + 10, true},
        {"one executable more", downloader::kMaxIndexedModeExceptions + 1,
         downloader::kMaxIndexedModeExceptions + 10, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // Files left from the previous row would be counted along with this row's.
        fs::remove_all(client_);
        fs::remove_all(out_);
        // Large, chunked and so covered; executable, yet never listed as another mode.
        write_file(client_ / "data/pack.bin", test_support::random_bytes(2 << 20, 5));
        ::chmod((client_ / "data/pack.bin").c_str(), 0755);
        for (std::size_t i = 0; i < row.plain_files; ++i) {
            write_file(client_ / ("data/p" + std::to_string(i)), "p");
            ::chmod((client_ / ("data/p" + std::to_string(i))).c_str(), 0644);
        }
        for (std::size_t i = 0; i < row.executables; ++i) {
            write_file(client_ / ("bin/x" + std::to_string(i)), "x");
            ::chmod((client_ / ("bin/x" + std::to_string(i))).c_str(), 0755);
        }
        // The only entry here that is not a regular file. The index counts it under other_entries
        // and must not list it among the mode exceptions.
        fs::create_symlink("p0", client_ / "data/link");
        auto published = publisher::publish_client(client_, out_, {.version = 1, .chunked = true});
        ASSERT_TRUE(published) << published.error();
        auto index = downloader::read_chunk_index(read_file(out_ / "client.zip.chunks"));
        ASSERT_TRUE(index) << index.error();
        // Only the pack is large enough to be covered. Its mode stands in its own index entry,
        // which is why it is absent from the exceptions checked at the end.
        ASSERT_EQ(index->entries.size(), 1u);
        EXPECT_EQ(index->entries[0].external_attributes, executable);
        ASSERT_TRUE(index->directory);
        EXPECT_EQ(index->directory->other_entries, 1u);
        // With one executable too many the whole statement is missing, not just the surplus name,
        // so a reader can never take a partial list for a complete one.
        ASSERT_EQ(index->directory->modes.has_value(), row.stated);
        if (!row.stated) continue;
        const auto& modes = *index->directory->modes;
        // Host 3 is Unix in the ZIP format, which tells a reader that the attributes hold a Unix
        // mode.
        EXPECT_EQ(modes.host, 3);
        EXPECT_EQ(modes.external_attributes, plain);
        std::set<std::string> names;
        for (const auto& exception : modes.exceptions) {
            EXPECT_EQ(exception.host, 3);
            EXPECT_EQ(exception.external_attributes, executable);
            names.insert(exception.name);
        }
        EXPECT_EQ(names.size(), row.executables);
        EXPECT_TRUE(names.contains("bin/x0"));
        EXPECT_FALSE(names.contains("data/pack.bin"));
    }
}

// Text that compresses about four to one: words of a small vocabulary in a seeded order.
std::string word_text(std::size_t size, std::uint32_t seed) {
    static const char* const words[] = {"tile ",   "grass ",  "stone ", "water ", "orvik ", "sprite ",
                                        "light\n", "shadow ", "north ", "gate ",  "lever ", "12 "};
    std::string out;
    std::uint32_t state = seed;
    while (out.size() < size) {
        // Unsigned arithmetic wraps at 32 bits, as this generator needs. The word is chosen from
        // the upper half of the state, because the low bits of such a generator repeat after a
        // short cycle.
        state = state * 1664525u + 1013904223u;
        out += words[(state >> 16) % std::size(words)];
    }
    // The last word usually runs past the wanted size, so it is cut to give exactly size bytes.
    out.resize(size);
    return out;
}

// Only a view: the bytes must outlive the returned span. Below it is given parts of named strings,
// never a temporary string that would be gone at the end of the statement.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every block of the block file decodes from its compressed bytes in the archive with the 32 KiB of the file
// in front of it as dictionary, and gives the bytes its digest names; block lengths follow the compressed
// size: 2 KiB where nothing compresses, longer where text does.
TEST_F(PublishClient, EveryBlockDecodesFromItsBytesAndTheBytesInFront) {
    const std::map<std::string, std::string> large{
        {"data/random.bin", test_support::random_bytes(1500 << 10, 21)},
        {"data/text.txt", word_text(3 << 20, 22)},
        {"data/pack.bin", test_support::pack_bytes(2 << 20, 23)},
    };
    for (const auto& [name, bytes] : large) write_file(client_ / name, bytes);
    write_file(client_ / "orvik", "small");
    auto published = publisher::publish_client(client_, out_, {.version = 1, .chunked = true});
    ASSERT_TRUE(published) << published.error();
    auto index = downloader::read_chunk_index(read_file(out_ / "client.zip.chunks"));
    ASSERT_TRUE(index) << index.error();
    // The block file is named by the chunk index, so both have to be there before a block can be
    // found.
    ASSERT_TRUE(index->blocks);
    const auto& blocks = *index->blocks;
    EXPECT_EQ(blocks.file, "client.zip.blocks");
    const std::string block_file = read_file(out_ / blocks.file);
    EXPECT_EQ(blocks.size, block_file.size());
    const std::string archive = read_file(out_ / "client.zip");

    // Counts through all entries and is not reset for each file, because the block groups divide
    // the chunks of the whole index.
    std::size_t chunk_number = 0;
    for (const auto& entry : index->entries) {
        SCOPED_TRACE(entry.name);
        // Throws if the index covers a file outside the three large ones, so the small orvik must
        // not appear in it.
        const std::string& file = large.at(entry.name);
        const auto content = bytes_of(file);
        std::uint64_t block_bytes = 0;
        std::size_t block_count = 0;
        for (std::size_t c = 0; c < entry.chunks.size(); ++c, ++chunk_number) {
            const auto& chunk = entry.chunks[c];
            const std::size_t g = downloader::block_group_of(blocks, chunk_number);
            const auto& group = blocks.groups.at(g);
            auto tables = downloader::read_block_group(
                std::string_view(block_file).substr(group.offset, group.length), *index, g);
            ASSERT_TRUE(tables) << tables.error();
            // The remainder is the chunk's place within its group: with groups of 64, say, chunk
            // 130 would stand at place 2.
            const auto& chunk_blocks = tables->at(chunk_number % blocks.group_chunks);
            // A block's length follows from how well the one before it compressed. The first block
            // of a file has none before it and takes a fixed length.
            if (c == 0) {
                EXPECT_EQ(chunk_blocks[0].length, publisher::kFirstBlockLength);
            }
            for (std::size_t b = 0; b < chunk_blocks.size(); ++b) {
                const auto& block = chunk_blocks[b];
                // A block's offset counts from its chunk, and the chunk's offset from the start of
                // the file, so the sum is the block's place in the file.
                const std::uint64_t at = chunk.offset + block.offset;
                // The last block is exempt from the minimum, since it ends where its chunk ends
                // and may be short.
                if (b + 1 < chunk_blocks.size()) {
                    EXPECT_GE(block.length, publisher::kMinBlockLength);
                }
                const auto expected = content.subspan(at, block.length);
                EXPECT_EQ(block.digest, downloader::block_digest(expected));
                // Deflate can refer back at most 32 KiB. For a block at 100'000 the dictionary is
                // the bytes from 67'232 up to it; at the start of the file it is empty. The
                // minimum keeps last() from asking for more bytes than there are.
                const auto dictionary = content.first(at).last(std::min<std::uint64_t>(at, 32 * 1024));
                std::vector<std::uint8_t> out(block.length);
                // The block's compressed offset counts from the chunk's, which counts from the
                // start of the archive. The string_view matters: substr of the string itself would
                // make a temporary copy, and the span would outlive it.
                const auto compressed = bytes_of(std::string_view(archive).substr(
                    chunk.compressed_offset + block.compressed_offset, block.compressed_length));
                auto inflated = downloader::inflate_span(compressed, dictionary, out);
                ASSERT_TRUE(inflated) << "chunk " << c << " block " << b << ": " << inflated.error();
                EXPECT_TRUE(std::ranges::equal(out, expected)) << "chunk " << c << " block " << b;
            }
            block_bytes += chunk.length;
            block_count += chunk_blocks.size();
            // The chunk decodes whole the same way, as one run of its blocks.
            std::vector<std::uint8_t> whole(chunk.length);
            // The dictionary here ends where the chunk begins. Blocks further in need no other
            // one, since the chunk's own output serves as their history.
            const auto in_front =
                content.first(chunk.offset).last(std::min<std::uint64_t>(chunk.offset, 32 * 1024));
            EXPECT_TRUE(downloader::inflate_chunk(
                bytes_of(std::string_view(archive).substr(chunk.compressed_offset, chunk.compressed_length)),
                in_front, whole, chunk.digest))
                << "chunk " << c;
        }
        // The mean uncompressed length of the file's blocks. It shows whether the lengths really
        // follow the compression over a whole file, beyond the single steps in the rule table
        // below.
        const std::uint64_t mean = block_bytes / block_count;
        if (entry.name == "data/random.bin") {
            EXPECT_LT(mean, 4600u);
        }
        if (entry.name == "data/text.txt") {
            EXPECT_GT(mean, 10'000u);
        }
    }

    // The next block's length aims at the target compressed size, within the bounds.
    const struct {
        // The rows fit length * 2048 / compressed, rounded down: 8192 * 2048 / 1365 gives 12'291,
        // and 4096 * 2048 / 3072 gives 2730. In the first row the result, 2046, is raised to the
        // minimum; in the third, 167'772 is cut to the maximum.
        std::uint32_t length, compressed, next;
    } rule[] = {{8192, 8197, publisher::kMinBlockLength},
                {8192, 1365, 12'291},
                {8192, 100, downloader::kMaxBlockLength},
                {4096, 3072, 2730},
                {20'000, 2'000, 20'480}};
    for (const auto& r : rule) EXPECT_EQ(publisher::next_block_length(r.length, r.compressed), r.next);

    // Published again without chunks, neither the index nor the block file stays.
    ASSERT_TRUE(publisher::publish_client(client_, out_, {.version = 2, .chunked = false}));
    // Files left from version 1 would describe offsets in an archive that has since been replaced.
    EXPECT_FALSE(fs::exists(out_ / "client.zip.chunks"));
    EXPECT_FALSE(fs::exists(out_ / "client.zip.blocks"));
}

}  // namespace
