// Files unpacked from a checked archive take the manifest's SHA-256 by their MD5, unless that MD5 is
// ambiguous in the manifest or the file was not written in this run.
#include "downloader/update/unpacked_from_signed_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace downloader {
namespace {

// Device and times stay zero from the initializer, so two of these statuses differ by inode alone,
// which is how each case below finds its own row.
struct stat file_status(std::uint64_t inode) {
    struct stat status {};
    status.st_mode = S_IFREG | 0644;
    status.st_ino = static_cast<ino_t>(inode);
    status.st_size = 10;
    return status;
}

TEST(VouchForUnpackedFiles, TakesTheManifestsSha256OnlyWhereItsMd5SaysWhichOne) {
    const std::string a_md5(32, 'a'), b_md5(32, 'b'), c_md5(32, 'c'), earlier_md5(32, 'd');
    const std::string a_sha(64, '1'), b_sha(64, '2'), b_other_sha(64, '3'), earlier_sha(64, '4');
    // "b1" and "b2" share an MD5 but not a SHA-256, so that MD5 cannot say which of the two a
    // written file should take.
    FileMap manifest{{"a", {10, a_md5, a_sha}},
                     {"b1", {10, b_md5, b_sha}},
                     {"b2", {10, b_md5, b_other_sha}},
                     {"earlier", {10, earlier_md5, earlier_sha}}};
    KnownDigests written;
    // This row fits file_status(4), and the manifest lists its MD5 with a SHA-256. Its digest must
    // stay empty only because it came in through remember rather than record.
    written.remember({{0, 4, 10, 0, 0, earlier_md5, ""}});
    written.record(file_status(1), a_md5);
    written.record(file_status(2), b_md5);
    written.record(file_status(3), c_md5);
    // Same MD5 as inode 1 but a SHA-256 other than a_sha, so a call that overwrote a digest
    // already known would show.
    written.record(file_status(5), a_md5, std::string(64, '9'));

    vouch_for_unpacked_files(manifest, written);

    struct Case {
        const char* name;
        std::uint64_t inode;
        std::string sha256;
    };
    const Case cases[] = {
        {"one entry with this MD5", 1, a_sha},
        {"two entries with this MD5 and different SHA-256", 2, ""},
        {"an MD5 the manifest does not list", 3, ""},
        {"a file on record from an earlier run", 4, ""},
        {"a SHA-256 taken from the bytes stays", 5, std::string(64, '9')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto digests = written.digests_of(file_status(c.inode));
        ASSERT_TRUE(digests);
        EXPECT_EQ(digests->sha256, c.sha256);
    }
}

}  // namespace
}  // namespace downloader
