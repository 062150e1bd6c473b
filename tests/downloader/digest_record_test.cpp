// The digest record kept between runs: what a later run takes on trust, and records it will not use.
#include "downloader/inventory/digest_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "downloader/inventory/local_inventory.h"
#include "downloader/inventory/md5.h"
#include "temp_dir.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Checks that digests worked out in one run can be saved and taken over by a later one, so that
// unchanged files need not be read again. The tests fill a KnownDigests, through read_local_files
// on a real folder or by hand from made-up statuses, save it with write_digest_record, load it
// back and compare what the loaded set answers. With its default third argument
// write_digest_record leaves out files changed a moment ago, so tests that need fresh files saved
// pass this largest value.
constexpr std::int64_t every_file = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t any_count = 100;

ManifestEntry entry_for(const std::string& content) {
    Md5 md5;
    md5.update(content);
    return {content.size(), md5.finish()};
}

// Sets the file's modification time back to `time`; its status-change time moves to now all the same.
void set_modified(const fs::path& file, const ::timespec& time) {
    // The first element is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time.
    const ::timespec times[2] = {{0, UTIME_OMIT}, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(DigestRecord, ALaterRunTrustsOnlyFilesWhoseStatusIsUnchanged) {
    TempDir root;
    const fs::path install = root / "install";
    const fs::path record = root / "install_digests.bin";
    write_file(install / "kept", "kept as it was");
    write_file(install / "rewritten", "same length: A");
    KnownDigests first;
    const FileMap verified = read_local_files(install, &first);
    ASSERT_TRUE(write_digest_record(record, first, every_file));

    std::vector<RememberedFile> remembered = read_digest_record(record, any_count);
    ASSERT_EQ(remembered.size(), 2u);
    for (const RememberedFile& file : remembered) {
        EXPECT_TRUE(file.md5 == verified.at("kept").hash || file.md5 == verified.at("rewritten").hash);
    }
    // A stand-in digest shows which files are taken on trust rather than read.
    const std::string stand_in(32, 'a');
    for (RememberedFile& file : remembered) file.md5 = stand_in;

    // Other bytes of the same length with the old modification time: only the status-change time tells.
    struct stat before {};
    // The old modification time has to be taken before the rewrite, which moves it. Both texts are
    // 14 bytes long, so the size cannot give the change away either.
    ASSERT_EQ(::lstat((install / "rewritten").c_str(), &before), 0);
    write_file(install / "rewritten", "same length: B");
    set_modified(install / "rewritten", before.st_mtim);
    write_file(install / "added", "new since the record");

    KnownDigests second;
    second.remember(remembered);
    const FileMap files = read_local_files(install, &second);

    EXPECT_EQ(files.at("kept"), (ManifestEntry{verified.at("kept").size, stand_in}));
    EXPECT_EQ(files.at("rewritten"), entry_for("same length: B"));
    EXPECT_EQ(files.at("added"), entry_for("new since the record"));
    // What the second run confirmed or read is what it would keep; nothing it did not see again.
    EXPECT_EQ(second.confirmed(every_file).size(), 3u);
}

// Thousands of files, more than one block of the record, come back with their digests as bytes; digests that
// are not lower-case hex are not kept at all, so those files are read again.
TEST(DigestRecord, ManyFilesComeBackExactlyAndOnlyHexDigestsAreKept) {
    TempDir root;
    const fs::path record = root / "install_digests.bin";
    // Derives a distinct regular-file status from one number: inode 5 gets size 15, modification
    // time 5 s 5 ns and status-change time 5 s 9 ns. The differing nanoseconds would show the two
    // times being swapped in the record.
    auto status_of = [](std::uint64_t inode) {
        struct stat status {};
        status.st_mode = S_IFREG | 0644;
        status.st_dev = 7;
        status.st_ino = static_cast<ino_t>(inode);
        status.st_size = static_cast<off_t>(inode * 3);
        status.st_mtim = {static_cast<time_t>(inode), 5};
        status.st_ctim = {static_cast<time_t>(inode), 9};
        return status;
    };
    // Writes the number in hex from the right end and leaves the rest as zeros: 6000 gives 28
    // zeros followed by 1770. The loop stops when the number is used up or the text is full.
    auto hex_of = [](std::uint64_t number, std::size_t length) {
        std::string text(length, '0');
        for (std::size_t at = length; number != 0 && at-- > 0; number /= 16)
            text[at] = "0123456789abcdef"[number % 16];
        return text;
    };
    constexpr std::uint64_t files = 6000;
    KnownDigests known;
    // Odd inodes carry a SHA-256 digest and even ones an empty string, so both forms have to
    // survive the round trip side by side.
    for (std::uint64_t inode = 1; inode <= files; ++inode)
        known.record(status_of(inode), hex_of(inode, 32), inode % 2 ? hex_of(inode * 7, 64) : "");
    // One digest is upper case, one is too short, and one has the right length but ends in g. They
    // share a status that no good digest uses, so a single lookup afterwards shows whether one of
    // them was kept.
    for (const char* bad : {"ABCDEF0123456789ABCDEF0123456789", "0123", "0123456789abcdef0123456789abcdeg"})
        known.record(status_of(files + 1), bad);
    // The first digest is good and the second is one character short: the pair is refused as a
    // whole, not trimmed to its good half.
    known.record(status_of(files + 2), hex_of(1, 32), std::string(63, 'a'));
    EXPECT_FALSE(known.digest_of(status_of(files + 1)));
    EXPECT_FALSE(known.digest_of(status_of(files + 2)));
    ASSERT_TRUE(write_digest_record(record, known, every_file));

    // The limit is twice the number saved, so a refused digest that had reached the record would
    // show up as a count above 6000.
    const std::vector<RememberedFile> remembered = read_digest_record(record, 2 * files);
    ASSERT_EQ(remembered.size(), files);
    // Two ways of loading must agree: reading entries into a vector and then remembering them, and
    // taking the record straight into the set.
    KnownDigests later;
    later.remember(remembered);
    KnownDigests taken_on;
    remember_digest_record(record, 2 * files, taken_on);
    for (const KnownDigests* taken : {&later, &taken_on}) {
        for (std::uint64_t inode = 1; inode <= files; ++inode) {
            auto digests = taken->digests_of(status_of(inode));
            ASSERT_TRUE(digests) << inode;
            EXPECT_EQ(digests->md5, hex_of(inode, 32));
            EXPECT_EQ(digests->sha256, inode % 2 ? hex_of(inode * 7, 64) : "");
        }
    }
    KnownDigests over_cap;
    remember_digest_record(record, files - 1, over_cap);
    EXPECT_EQ(over_cap.size(), 0u) << "a record over the cap is not taken on in part";
}

TEST(DigestRecord, FilesChangedJustNowAreLeftOut) {
    TempDir root;
    write_file(root / "install/fresh", "written a moment ago");
    KnownDigests known;
    read_local_files(root / "install", &known);

    // Saving succeeds even though no file qualifies; what is written is a valid, empty record.
    ASSERT_TRUE(write_digest_record(root / "record", known));
    EXPECT_TRUE(read_digest_record(root / "record", any_count).empty());
    EXPECT_EQ(fs::file_size(root / "record"), 8u) << "a header alone";
}

TEST(DigestRecord, UnusableRecordsGiveNothing) {
    struct Case {
        const char* name;
        // Called when `good` already holds a valid one-entry record and `record` does not exist
        // yet; it puts the unusable thing at `record`.
        std::function<void(const fs::path& record, const fs::path& good)> make;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&, const fs::path&) {}},
        {"a link to a good record",
         [](const fs::path& record, const fs::path& good) { fs::create_symlink(good, record); }},
        {"a FIFO",
         [](const fs::path& record, const fs::path&) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& record, const fs::path&) { fs::create_directory(record); }},
        {"another header",
         [](const fs::path& record, const fs::path& good) {
             std::string bytes = test_support::read_file(good);
             // Changes the last byte of the 8-byte header and leaves the entries as they were.
             bytes[7] = '2';
             write_file(record, bytes);
         }},
        {"a cut entry",
         [](const fs::path& record, const fs::path& good) {
             std::string bytes = test_support::read_file(good);
             bytes.pop_back();
             write_file(record, bytes);
         }},
        {"more entries than the manifest allows for",
         [](const fs::path& record, const fs::path& good) {
             std::string bytes = test_support::read_file(good);
             // Appends what follows the header a second time, which makes two entries where the
             // read below allows one.
             bytes += bytes.substr(8);
             write_file(record, bytes);
         }},
        {"larger than the cap",
         [](const fs::path& record, const fs::path& good) {
             fs::copy_file(good, record);
             // The smallest size of the form 8 + 56n that exceeds the cap. With a cap of 1000, 992
             // / 56 gives 17, one more is 18, and the size is 1016.
             fs::resize_file(record, 8 + 56 * ((kDigestRecordMaxBytes - 8) / 56 + 1));
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir root;
        write_file(root / "install/file", "content");
        KnownDigests known;
        read_local_files(root / "install", &known);
        ASSERT_TRUE(write_digest_record(root / "good", known, every_file));
        // One entry allowed: the good record is read in full at the limit.
        ASSERT_EQ(read_digest_record(root / "good", 1).size(), 1u);

        test.make(root / "record", root / "good");
        // The FIFO has no writer, so a plain blocking open for reading would hang here instead of
        // returning nothing.
        EXPECT_TRUE(read_digest_record(root / "record", 1).empty());
    }
}

// Links planted at the record's name or at its temporary sibling's are replaced, never written through.
TEST(DigestRecord, SavingReplacesLinksWithoutWritingThroughThem) {
    for (const char* planted : {"install_digests.bin", "install_digests.bin.tmp"}) {
        SCOPED_TRACE(planted);
        TempDir root;
        write_file(root / "install/file", "content");
        write_file(root / "outside/target", "not the launcher's");
        fs::create_directories(root / "data");
        fs::create_symlink(root / "outside/target", root / "data" / planted);
        KnownDigests known;
        read_local_files(root / "install", &known);

        ASSERT_TRUE(write_digest_record(root / "data/install_digests.bin", known, every_file));

        EXPECT_EQ(test_support::read_file(root / "outside/target"), "not the launcher's");
        // symlink_status looks at the name itself, so a link still standing there fails the check
        // even if its target is a regular file. The check on the temporary name below relies on
        // the same thing.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "data/install_digests.bin")));
        EXPECT_EQ(read_digest_record(root / "data/install_digests.bin", any_count).size(), 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "data/install_digests.bin.tmp")));
    }
}

}  // namespace
}  // namespace downloader
