// The last verified manifest: saved and read back whole, refused when damaged, too large or no file, and the
// installed-client check against it.
#include "commands/download/last_verified_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../downloader/published_client.h"
#include "downloader/inventory/digest_record.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using commands::download::installed_client_matches_last_verified;
using commands::download::read_last_verified_manifest;
using commands::download::write_last_verified_manifest;

// The sizes 6 and 5 are the lengths of "client" and "items", and the digests come from the same
// texts. Tests that lay out an installed client write exactly those texts, so a change here must
// be made there too.
downloader::Manifest sample_manifest() {
    downloader::Manifest manifest;
    manifest.version = 7;
    manifest.files["orvik"] = {6, test_support::md5_of("client")};
    manifest.files["data/things/items.otb"] = {5, test_support::md5_of("items")};
    manifest.archive = {"client.zip", 1234, test_support::md5_of("archive")};
    return manifest;
}

TEST(LastVerifiedManifest, SavedAndReadBackWhole) {
    test_support::TempDir root;
    const fs::path data = root / "share/com.quorvin.launcher";
    // The answer has two layers: the outer one says whether the read worked, the inner one whether
    // a record exists. A data folder that is not there yet is therefore a good read with nothing
    // inside, not an error.
    auto none = read_last_verified_manifest(data);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << "no record before the first verified run";

    ASSERT_TRUE(write_last_verified_manifest(data, sample_manifest()));
    downloader::Manifest newer = sample_manifest();
    newer.version = 8;
    // The second save has one file fewer than the first. If saving merged into the old record or
    // left its tail behind, the comparison with the newer manifest below would fail.
    newer.files.erase("orvik");
    ASSERT_TRUE(write_last_verified_manifest(data, newer));

    auto read = read_last_verified_manifest(data);
    ASSERT_TRUE(read && *read) << (read ? "no record" : read.error());
    EXPECT_EQ(**read, newer);
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1)
        << "no temporary file is left beside the record";
    struct stat status {};
    ASSERT_EQ(::stat((data / commands::download::kLastVerifiedManifestName).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the record is the player's own";
}

// A record that already holds what would be written stays the same file; one that differs in any byte (or is
// cut short or a link) is replaced.
TEST(LastVerifiedManifest, ACurrentRecordIsKeptAndADifferentOneReplaced) {
    test_support::TempDir root;
    const fs::path data = root / "data";
    const fs::path record = data / commands::download::kLastVerifiedManifestName;
    ASSERT_TRUE(write_last_verified_manifest(data, sample_manifest()));
    // The inode number tells whether the same file is still at the path: a new file moved over it
    // brings another number. lstat looks at the name itself, so a link would show its own inode
    // and not its target's.
    auto inode = [&] {
        struct stat status {};
        EXPECT_EQ(::lstat(record.c_str(), &status), 0);
        return status.st_ino;
    };
    const auto written = inode();
    ASSERT_TRUE(write_last_verified_manifest(data, sample_manifest()));
    EXPECT_EQ(inode(), written) << "an unchanged record is not written again";

    // Each change starts from the good record that the previous round of the loop restored. The
    // added space leaves the JSON meaning the same, so comparing parsed manifests would miss it;
    // comparing bytes finds it.
    const std::vector<std::function<void()>> changes = {
        [&] { std::ofstream(record, std::ios::app) << ' '; },
        [&] { fs::resize_file(record, fs::file_size(record) - 1); },
        [&] {
            std::string text = test_support::read_file(record);
            text[text.size() / 2] ^= 1;
            test_support::write_file(record, text);
        },
        [&] {
            // The copy behind the link holds the right bytes. A writer that followed the link
            // would find nothing to do, so the record must be judged as a link before its content
            // counts.
            fs::copy_file(record, root / "copy");
            fs::remove(record);
            fs::create_symlink(root / "copy", record);
        },
    };
    for (std::size_t index = 0; index < changes.size(); ++index) {
        changes[index]();
        ASSERT_TRUE(write_last_verified_manifest(data, sample_manifest()));
        EXPECT_FALSE(fs::is_symlink(record)) << "change " << index;
        auto read = read_last_verified_manifest(data);
        ASSERT_TRUE(read && *read) << "change " << index << ": " << (read ? "no record" : read.error());
        EXPECT_EQ(**read, sample_manifest()) << "change " << index;
    }
}

struct DamagedCase {
    const char* name;
    std::function<void(const fs::path& record)> damage;
    // An empty text leaves only the common opening to compare, as in the rows CutShort and
    // NotAManifest.
    const char* reason;  // what follows "Failed to read the last verified manifest: ", as a prefix
};

class DamagedRecord : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedRecord, IsRefusedWithItsOwnText) {
    test_support::TempDir root;
    // This name must equal the one the reader looks for. Under another name the reader would find
    // no record, which counts as a good read, and the refusal expected below would not come.
    const fs::path record = root / "last_verified_manifest.json";
    GetParam().damage(record);
    auto read = read_last_verified_manifest(root.path());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with(std::string("Failed to read the last verified manifest: ") +
                                         GetParam().reason))
        << read.error();
    EXPECT_FALSE(installed_client_matches_last_verified(root.path(), root.path()))
        << "a damaged record never allows Play";
}

INSTANTIATE_TEST_SUITE_P(
    LastVerifiedManifest, DamagedRecord,
    testing::Values(
        DamagedCase{"CutShort",
                    [](const fs::path& record) { test_support::write_file(record, R"({"version":1,)"); }, ""},
        DamagedCase{"NotAManifest",
                    [](const fs::path& record) { test_support::write_file(record, R"({"version":1})"); }, ""},
        DamagedCase{"AFolder", [](const fs::path& record) { fs::create_directories(record); },
                    "not a regular file"},
        // Refused without waiting for a writer.
        DamagedCase{"AFifo", [](const fs::path& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
                    "not a regular file"},
        DamagedCase{"ALink",
                    [](const fs::path& record) {
                        // The target exists and is a regular file, so the refusal is for the link
                        // itself. The expected words are the system's text for ELOOP, which
                        // opening with O_NOFOLLOW gives when the last part of the path is a link.
                        test_support::write_file(record.parent_path() / "elsewhere.json", "{}");
                        fs::create_symlink(record.parent_path() / "elsewhere.json", record);
                    },
                    "Too many levels of symbolic links"},
        DamagedCase{"TooLarge",
                    [](const fs::path& record) {
                        test_support::write_file(record, "{}");
                        // Growing the file this way sets its length without writing the bytes one
                        // by one. With the limit of 67108864 bytes, which is 64 MiB, the file has
                        // 67108865, the smallest size to be refused.
                        fs::resize_file(record, commands::download::kLastVerifiedManifestMaxBytes + 1);
                    },
                    "larger than 67108864 bytes"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

struct InstallCase {
    const char* name;
    std::function<void(const fs::path& install)> change;
    bool matches;
};

class InstalledClient : public testing::TestWithParam<InstallCase> {};

TEST_P(InstalledClient, MatchesOnlyWhenEveryListedFileIsIntact) {
    test_support::TempDir root;
    const fs::path data = root / "data";
    const fs::path install = root / "orvik";
    test_support::write_file(install / "orvik", "client");
    test_support::write_file(install / "data/things/items.otb", "items");
    ASSERT_TRUE(write_last_verified_manifest(data, sample_manifest()));
    GetParam().change(install);
    EXPECT_EQ(installed_client_matches_last_verified(data, install), GetParam().matches);
}

// "CLIENT" is 6 bytes long like the listed file, so only its digest gives it away, while "clie"
// with 4 already differs in size. The screenshot is not in the manifest and does not count: the
// check asks whether listed files are intact, not whether others are absent.
INSTANTIATE_TEST_SUITE_P(
    LastVerifiedManifest, InstalledClient,
    testing::Values(
        InstallCase{"Complete", [](const fs::path&) {}, true},
        InstallCase{
            "WithUnlistedExtras",
            [](const fs::path& install) { test_support::write_file(install / "screenshots/a.png", "x"); },
            true},
        InstallCase{"AFileChanged",
                    [](const fs::path& install) { test_support::write_file(install / "orvik", "CLIENT"); },
                    false},
        InstallCase{"AFileCutShort",
                    [](const fs::path& install) { test_support::write_file(install / "orvik", "clie"); },
                    false},
        InstallCase{"AFileMissing",
                    [](const fs::path& install) { fs::remove(install / "data/things/items.otb"); }, false},
        InstallCase{"NothingInstalled", [](const fs::path& install) { fs::remove_all(install); }, false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The digests the last verified run recorded stand for files left as they were; a file changed since is read.
TEST(LastVerifiedManifest, TheInstalledClientCheckTakesRecordedDigestsOnlyForUnchangedFiles) {
    test_support::TempDir root;
    const fs::path data = root / "data";
    const fs::path install = root / "orvik";
    test_support::write_file(install / "orvik", "client");
    test_support::write_file(install / "data/things/items.otb", "items");
    // A stand-in digest for the client shows that it is taken from the record, not read.
    const std::string stand_in(32, 'a');
    downloader::Manifest manifest = sample_manifest();
    // Thirty-two letters have the form of an MD5 in hex but are not the digest of "client".
    // Reading the file would give a mismatch, so a true answer below can only come from the
    // recorded digest.
    manifest.files["orvik"].hash = stand_in;
    ASSERT_TRUE(write_last_verified_manifest(data, manifest));
    downloader::KnownDigests known;
    struct stat status {};
    ASSERT_EQ(::lstat((install / "orvik").c_str(), &status), 0);
    known.record(status, stand_in);
    ASSERT_TRUE(downloader::write_digest_record(data / downloader::kDigestRecordName, known, INT64_MAX));
    EXPECT_TRUE(installed_client_matches_last_verified(data, install));

    // The new text has 15 bytes where the digest was recorded for a file of 6. The file's status
    // no longer fits the recorded one, so the digest kept for it must not be used.
    test_support::write_file(install / "orvik", "client, patched");
    EXPECT_FALSE(installed_client_matches_last_verified(data, install));
}

// A record that cannot be written as text is refused before anything replaces the one in place.
TEST(LastVerifiedManifest, ANameThatIsNotUtf8LeavesTheRecordInPlace) {
    test_support::TempDir root;
    const fs::path data = root / "data";
    ASSERT_TRUE(write_last_verified_manifest(data, sample_manifest()));
    const std::string before = test_support::read_file(data / commands::download::kLastVerifiedManifestName);
    downloader::Manifest bad = sample_manifest();
    // The byte 0xff occurs in no UTF-8 text, so this name cannot be written as JSON. It stands at
    // the end of the literal because a hex escape takes in every hex digit that follows it.
    bad.files["data/bad\xff"] = {1, test_support::md5_of("x")};
    auto saved = write_last_verified_manifest(data, bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to save the last verified manifest: a name is not UTF-8");
    EXPECT_EQ(test_support::read_file(data / commands::download::kLastVerifiedManifestName), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

TEST(LastVerifiedManifest, ARecordWithoutFilesNeverAllowsPlay) {
    test_support::TempDir root;
    downloader::Manifest empty = sample_manifest();
    // With an empty list, a check that every listed file is intact would hold for any folder, even
    // an empty one. The record must therefore be refused for having no files, though saving it
    // works.
    empty.files.clear();
    ASSERT_TRUE(write_last_verified_manifest(root / "data", empty));
    fs::create_directories(root / "orvik");
    EXPECT_FALSE(installed_client_matches_last_verified(root / "data", root / "orvik"));
}

}  // namespace
