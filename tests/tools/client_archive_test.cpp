// The client archive as other readers see it: libzip and the launcher's directory reader agree on every
// entry's name, size, CRC-32, mode and bytes, below and beyond the 65,535 entries of a plain end record.
#include "publisher/client_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "downloader/archive/zip_directory.h"
#include "downloader/files/folder_handle.h"
#include "downloader/inventory/md5.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;

// `mode` is the whole Unix mode, file type bits included, so a plain 0644 file is expected as
// 0100644. For a symbolic link, `content` is the link's target.
struct Expected {
    std::string content;
    std::uint32_t mode;
};

// The inner call with a null buffer gives zlib's starting value, so empty content yields 0.
std::uint32_t crc_of(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string md5_of(const std::string& bytes) {
    downloader::Md5 md5;
    md5.update(bytes);
    return md5.finish();
}

class ClientArchive : public testing::Test {
  protected:
    // Must stay declared before the two paths below, whose initialisers use it.
    test_support::TempDir tmp_;
    fs::path root_ = tmp_ / "client";
    fs::path archive_ = tmp_ / "client.zip";

    // Writes the archive of `items` and checks it through libzip and the directory reader against
    // `expected`; the digests told must be those of the files' bytes.
    void write_and_check(const std::vector<publisher::ArchiveItem>& items,
                         const std::map<std::string, Expected>& expected) {
        // Keyed by item name, so the digests can be checked whatever order they are told in.
        std::map<std::string, publisher::FileDigests> told;
        auto written = publisher::write_client_archive(
            archive_, root_, items, [&](const publisher::ArchiveItem& item, publisher::FileDigests digests) {
                told[item.name] = std::move(digests);
            });
        // A failed ASSERT returns from this helper only, not from the test that called it, so the
        // tests call it as their last step.
        ASSERT_TRUE(written) << written.error();
        EXPECT_FALSE(fs::exists(tmp_ / "client.zip.partial"));
        // A name missing from `expected` makes `at` throw, which fails the test too.
        for (const auto& [name, digests] : told) {
            const std::string& content = expected.at(name).content;
            EXPECT_EQ(digests.size, content.size()) << name;
            EXPECT_EQ(digests.md5, md5_of(content)) << name;
            // Only the length is checked here: 32 bytes written as two hex digits each.
            EXPECT_EQ(digests.sha256.size(), 64u) << name;
        }

        int error = 0;
        // ZIP_CHECKCONS has libzip apply stricter consistency checks on opening, so headers that
        // disagree with each other fail here rather than at a later read.
        zip_t* zip = zip_open(archive_.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
        ASSERT_NE(zip, nullptr) << "libzip error " << error;
        ASSERT_EQ(zip_get_num_entries(zip, 0), static_cast<zip_int64_t>(expected.size()));
        for (zip_uint64_t index = 0; index < expected.size(); ++index) {
            zip_stat_t stat;
            ASSERT_EQ(zip_stat_index(zip, index, 0, &stat), 0);
            const auto& [content, mode] = expected.at(stat.name);
            EXPECT_EQ(stat.size, content.size()) << stat.name;
            EXPECT_EQ(stat.crc, crc_of(content)) << stat.name;
            zip_uint8_t host = 0;
            zip_uint32_t attributes = 0;
            ASSERT_EQ(zip_file_get_external_attributes(zip, index, 0, &host, &attributes), 0);
            EXPECT_EQ(host, ZIP_OPSYS_UNIX);
            // Entries from a Unix host keep the mode in the upper 16 bits; the lower half is not
            // compared.
            EXPECT_EQ(attributes >> 16, mode) << stat.name;
            zip_file_t* file = zip_fopen_index(zip, index, 0);
            ASSERT_NE(file, nullptr) << stat.name;
            // One byte more than expected, so an entry that is too long shows up in `got`: for
            // "summer" the buffer holds 7 and the read must return 6.
            std::string read(content.size() + 1, '\0');
            const zip_int64_t got = zip_fread(file, read.data(), read.size());
            zip_fclose(file);
            ASSERT_EQ(got, static_cast<zip_int64_t>(content.size())) << stat.name;
            read.resize(static_cast<std::size_t>(got));
            EXPECT_EQ(read, content) << stat.name;
        }
        zip_discard(zip);

        auto opened = downloader::UniqueFd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
        auto directory = downloader::read_zip_directory(opened.get());
        ASSERT_TRUE(directory) << directory.error();
        ASSERT_EQ(directory->entries.size(), expected.size());
        for (const auto& entry : directory->entries) {
            const auto& [content, mode] = expected.at(entry.name);
            EXPECT_EQ(entry.size, content.size()) << entry.name;
            EXPECT_EQ(entry.crc, crc_of(content)) << entry.name;
            // The same host number as ZIP_OPSYS_UNIX above.
            EXPECT_EQ(entry.host, 3);
            EXPECT_EQ(entry.external_attributes >> 16, mode) << entry.name;
        }
    }
};

TEST_F(ClientArchive, FilesAndLinksReadBackWithTheirModes) {
    // The large entry joins random bytes to a run of one letter, so a single stream has a part
    // that hardly compresses and one that shrinks well. The others cover an empty file and a UTF-8
    // name outside ASCII.
    const std::map<std::string, std::string> files = {
        {"bin/orvik", "#!/bin/sh\nexec game\n"},
        {"data/large.dat", test_support::random_bytes(700'000, 3) + std::string(300'000, 'z')},
        {"data/empty", ""},
        {"data/\xc3\xa9t\xc3\xa9.txt", "summer"}};
    std::vector<publisher::ArchiveItem> items;
    std::map<std::string, Expected> expected;
    for (const auto& [name, content] : files) {
        test_support::write_file(root_ / name, content);
        const std::uint32_t permissions = name == "bin/orvik" ? 0755 : 0644;
        items.push_back({name, std::nullopt, permissions, content.size()});
        // The item carries bare permissions, while the readers must see the type as well: 0755
        // becomes 0100755.
        expected[name] = {content, S_IFREG | permissions};
    }
    // No link is created under `root_`, so the target can only come from the item. Its five bytes
    // are the entry's content, and 0120777 is S_IFLNK with 0777.
    items.push_back({"bin/current", std::string("orvik"), 0777});
    expected["bin/current"] = {"orvik", 0120777};
    write_and_check(items, expected);
}

// Past 65,535 entries the counts live in the ZIP64 end record.
TEST_F(ClientArchive, MoreEntriesThanAPlainEndRecordCounts) {
    std::vector<publisher::ArchiveItem> items;
    std::map<std::string, Expected> expected;
    test_support::write_file(root_ / "first", "the only file");
    // 13 is the length of "the only file".
    items.push_back({"first", std::nullopt, 0644, 13});
    expected["first"] = {"the only file", S_IFREG | 0644};
    // Links need nothing on disk, which keeps this cheap. With the one file they make 65,601
    // entries, 66 past the plain limit.
    for (int i = 0; i < 65'600; ++i) {
        const std::string name = "links/" + std::to_string(i);
        items.push_back({name, std::string("../first"), 0777});
        expected[name] = {"../first", 0120777};
    }
    write_and_check(items, expected);
}

TEST_F(ClientArchive, AFileThatCannotBeReadLeavesNoArchive) {
    test_support::write_file(root_ / "a", "a");
    fs::create_directories(root_ / "folder");
    // Not a ZIP at all, just a marker that shows whether the failed run touched the existing
    // archive.
    test_support::write_file(archive_, "the earlier archive");
    // "a" can be read, so the failure comes at the second item, a directory passed off as a
    // regular file.
    auto written = publisher::write_client_archive(
        archive_, root_, {{"a", std::nullopt, 0644, 1}, {"folder", std::nullopt, 0644, 0}},
        [](const publisher::ArchiveItem&, publisher::FileDigests) {});
    ASSERT_FALSE(written);
    // Pins the exact message: the full path, then the system's text for EISDIR.
    EXPECT_EQ(written.error(), "Cannot read " + (root_ / "folder").string() + ": Is a directory");
    EXPECT_EQ(test_support::read_file(archive_), "the earlier archive");
    EXPECT_FALSE(fs::exists(tmp_ / "client.zip.partial"));
}

}  // namespace
