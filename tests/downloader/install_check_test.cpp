// The post-extraction check of an unpacked folder by path, against the check over a whole inventory of it:
// the same verdict and texts for every way the folder can differ from the manifest.
#include "downloader/update/install_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "downloader/inventory/local_inventory.h"
#include "downloader/inventory/md5.h"
#include "downloader/inventory/sha256.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string md5_of(const std::string& content) {
    downloader::Md5 md5;
    md5.update(content);
    return md5.finish();
}

std::string sha256_of(const std::string& content) {
    downloader::Sha256 sha256;
    sha256.update(content);
    return sha256.finish();
}

// Folds a status into one string, so that a single comparison covers both the outcome and the
// exact error text.
std::string verdict(const runtime::Status& status) {
    return status ? "passed" : status.error();
}

TEST(CheckUnpacked, SameVerdictAsTheInventoryCheck) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        // Handed to both checks and to the inventory reading, so the two sides judge by the same
        // digests.
        bool sha256;
        // Null where only a failure is required; the two checks must still agree on the text.
        const char* expected;  // the verdict, where the case pins it
    };
    const Case cases[] = {
        {"as written", [](const fs::path&) {}, false, "passed"},
        {"as written, SHA-256 read where it was not recorded", [](const fs::path&) {}, true, "passed"},
        {"a file missing", [](const fs::path& root) { fs::remove(root / "data/b.bin"); }, false,
         "Post-extraction verification failed (1 files): data/b.bin: missing after extraction"},
        {"a file changed after it was written",
         [](const fs::path& root) { test_support::write_file(root / "a.txt", "changed and longer"); }, false,
         nullptr},
        {"a file changed, SHA-256 required",
         [](const fs::path& root) { test_support::write_file(root / "a.txt", "changed and longer"); }, true,
         nullptr},
        {"a link in a file's place",
         [](const fs::path& root) {
             fs::remove(root / "data/deep/c.txt");
             // The target is resolved from data/deep, so it reaches the existing data/b.bin; the
             // failure comes from more than a dangling link.
             fs::create_symlink("../b.bin", root / "data/deep/c.txt");
         },
         false, nullptr},
        {"a link in a folder's place",
         [](const fs::path& root) {
             // The moved folder still holds c.txt with its bytes, so a check that followed the
             // link would find everything in order.
             fs::rename(root / "data/deep", root / "data/real-deep");
             fs::create_directory_symlink("real-deep", root / "data/deep");
         },
         false, nullptr},
        {"a folder in a file's place",
         [](const fs::path& root) {
             fs::remove(root / "a.txt");
             fs::create_directories(root / "a.txt");
         },
         false, nullptr},
        {"a file in a folder's place",
         [](const fs::path& root) {
             fs::remove_all(root / "data/deep");
             test_support::write_file(root / "data/deep", "not a folder");
         },
         false, nullptr},
    };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "alpha"}, {"data/b.bin", "bravo bytes"}, {"data/deep/c.txt", "charlie"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir temp;
        const fs::path root = temp / "unpacked";
        downloader::FileMap manifest;
        downloader::KnownDigests written;
        for (const auto& [path, content] : files) {
            test_support::write_file(root / path, content);
            // Taken from the content in memory, so the manifest stays the same whatever a case
            // does to the disk.
            manifest[path] = {content.size(), md5_of(content), sha256_of(content)};
            struct stat placed {};
            // The status is read after the write, since the record ties the digest to the file as
            // it stands now.
            ASSERT_EQ(::lstat((root / path).c_str(), &placed), 0);
            written.record(placed, md5_of(content));  // as an extraction records: MD5 only
        }
        // Runs after the recording, so the digests in written may be out of date. a.txt grows from
        // 5 to 18 bytes, a change visible in its size even when both writes share a clock tick.
        c.change(root);

        const std::string by_path = verdict(downloader::check_unpacked(manifest, root, written, c.sha256));
        // No record is passed here, so this side digests what is on disk and does not depend on
        // written.
        const std::string by_inventory = verdict(downloader::check_install(
            manifest, downloader::read_local_files(root, nullptr, c.sha256), c.sha256));
        EXPECT_EQ(by_path, by_inventory);
        if (c.expected != nullptr) {
            EXPECT_EQ(by_path, c.expected);
        } else {
            EXPECT_NE(by_path, "passed");
        }
    }
}

}  // namespace
