// Reading where the entries of a ZIP archive lie, from its central directory; damaged end records refused.
#include "publisher/archive_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::RawZipEntry;

class ArchiveLayout : public testing::Test {
  protected:
    test_support::TempDir tmp_;
};

// Archives written byte by byte, so every offset is known: a local header is 30 bytes and the name, a
// directory header 46 bytes and the name, the end record 22 bytes and the comment.
TEST_F(ArchiveLayout, EveryEntrySpansItsHeaderAndData) {
    struct Case {
        const char* label;
        std::vector<RawZipEntry> entries;
    };
    const Case cases[] = {
        {"no entries", {}},
        {"one stored entry", {test_support::stored_entry("orvik", "#!/bin/sh\n")}},
        {"mixed methods and an empty file",
         {test_support::deflate_entry("data/things.dat", test_support::random_bytes(70'000, 1)),
          test_support::stored_entry("empty", ""),
          test_support::deflate_entry("modules/a/module.lua", std::string(5000, 'm'))}},
    };
    for (const auto& row : cases) {
        const fs::path archive = tmp_ / (std::string(row.label) + ".zip");
        test_support::write_raw_zip(archive, row.entries);
        auto layout = publisher::read_archive_layout(archive);
        ASSERT_TRUE(layout) << row.label << ": " << layout.error();
        EXPECT_EQ(layout->archive_size, fs::file_size(archive)) << row.label;
        // Running totals that the layout is checked against. For the single stored entry, a 5-byte
        // name and 10 bytes of data give a span of 45, so the directory starts at 45.
        std::uint64_t offset = 0;
        // Starts at 22 because directory_bytes() counts the end record too: with no entries it is
        // the whole archive, and with the one stored entry it is 22 + 46 + 5 = 73.
        std::uint64_t directory = 22;
        // Fatal, because the loop below indexes both lists with the same `i`.
        ASSERT_EQ(layout->entries.size(), row.entries.size()) << row.label;
        for (std::size_t i = 0; i < row.entries.size(); ++i) {
            const auto& entry = layout->entries[i];
            const auto& written = row.entries[i];
            EXPECT_EQ(entry.name, written.name) << row.label;
            EXPECT_EQ(entry.crc32, written.crc) << row.label;
            EXPECT_EQ(entry.size, written.size) << row.label;
            EXPECT_EQ(entry.offset, offset) << row.label << " " << written.name;
            // The span counts the bytes as stored, so it uses the length of `data`, which for
            // Deflate differs from the decoded `size`.
            EXPECT_EQ(entry.span, 30 + written.name.size() + written.data.size())
                << row.label << " " << written.name;
            offset += entry.span;
            directory += 46 + written.name.size();
        }
        // After the last entry the offset is the sum of all spans: the entries follow each other
        // without gaps and the directory comes right after them.
        EXPECT_EQ(layout->directory_offset, offset) << row.label;
        EXPECT_EQ(layout->directory_bytes(), directory) << row.label;
    }
}

TEST_F(ArchiveLayout, RefusesWhatIsNoSingleDiskZipArchive) {
    const fs::path good = tmp_ / "good.zip";
    test_support::write_raw_zip(
        good, {test_support::stored_entry("a", "alpha"), test_support::stored_entry("b", "beta")});
    const std::string bytes = test_support::read_file(good);
    // The end record is the last 22 bytes, as this archive has no comment.
    const std::size_t end = bytes.size() - 22;
    // The first directory record is found by its signature. The entries before it take 36 and 35
    // bytes, so it lies at 71.
    const std::size_t directory = bytes.find("PK\x01\x02");
    // Overwrites as many bytes as the replacement holds in a copy, so the length and every other
    // offset stay as they were.
    const auto patched = [&](std::size_t at, std::string replacement) {
        std::string copy = bytes;
        copy.replace(at, replacement.size(), replacement);
        return copy;
    };
    struct Case {
        const char* label;
        std::string content;
        std::string reason;
    };
    // The lengths given to std::string keep the NUL bytes. All fields are little-endian: the
    // directory offset becomes 65'535 in an archive of 187 bytes, and both entry counts become 3,
    // which needs at least 138 bytes where the directory has 94. The name length becomes 255, far
    // past those 94 bytes. The last row reaches over the first record (46 bytes and a one-byte
    // name) to the second record's header offset and turns 36 into 0, where the first entry
    // already lies.
    const Case cases[] = {
        {"empty file", "", "archive is shorter than an end record"},
        {"cut in the end record", bytes.substr(0, bytes.size() - 5), "no end-of-central-directory record"},
        {"bytes after the end record", bytes + "trailing", "no end-of-central-directory record"},
        {"second disk", patched(end + 4, std::string("\x01\x00", 2)), "archive spans several disks"},
        {"directory beyond the end", patched(end + 16, std::string("\xff\xff\x00\x00", 4)),
         "central directory does not end where the end records begin"},
        {"one entry more than the directory holds", patched(end + 8, std::string("\x03\x00\x03\x00", 4)),
         "central directory is too small for its entry count"},
        {"name running past the directory", patched(directory + 28, std::string("\xff\x00", 2)),
         "central directory entry runs past the directory (entry 0)"},
        {"two entries at one offset", patched(directory + 46 + 1 + 42, std::string(4, '\0')),
         "two entries share their bytes"},
    };
    for (const auto& row : cases) {
        const fs::path archive = tmp_ / "damaged.zip";
        test_support::write_file(archive, row.content);
        auto layout = publisher::read_archive_layout(archive);
        // Fatal, since error() may be read only when there is no layout.
        ASSERT_FALSE(layout) << row.label;
        EXPECT_EQ(layout.error(),
                  "Cannot read the central directory of " + archive.string() + ": " + row.reason)
            << row.label;
    }
    // Fails at opening and not at parsing, yet the message begins the same way and names the path.
    auto missing = publisher::read_archive_layout(tmp_ / "missing.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Cannot read the central directory of " + (tmp_ / "missing.zip").string() +
                                   ": cannot open the file");
}

}  // namespace
