// The archive directory read from bytes: agreement with libzip on real archives, every bound on broken ones,
// and entries decoded from their fetched bytes.
#include "downloader/archive/zip_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "downloader/archive/zip_entry_reader.h"
#include "downloader/update/directory_fetch.h"
#include "http_test_server.h"
#include "shell_command.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using test_support::RawZipEntry;
using test_support::ZipEntrySpec;
using test_support::ZipMethod;

// A file that cannot be opened reads as an empty string rather than raising an error, so a missing
// archive shows up in the checks that follow.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Overwrites two bytes in place, low byte first as ZIP stores its numbers: 300 is 0x012C and
// becomes 2C 01. Higher bits of `value` are dropped, and `at + 1` must already lie inside `out`.
void put16(std::string& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 2; ++i) out[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}
// The four-byte counterpart, used for sizes and offsets. The string keeps its length, so the
// offsets of the fields after it stay valid.
void put32(std::string& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}
// Builds a new little-endian string to append, where put16 and put32 patch existing bytes.
// `le(0x7075, 2)` gives the bytes 75 70. A width above 8 would shift a 64-bit value too far, which
// is undefined.
std::string le(std::uint64_t value, int width) {
    std::string out(static_cast<std::size_t>(width), '\0');
    for (int i = 0; i < width; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

// The entries keep the order of the directory, so their index can be matched with libzip's and
// with the spans from entry_spans. The location's offset counts from the start of the archive.
struct Directory {
    ZipDirectoryLocation location;
    std::vector<ZipDirectoryEntry> entries;
};

// Reads the directory of a whole archive held in memory; fails the test when it cannot.
Directory read_directory(const std::string& archive) {
    // The whole archive is passed as its own tail, so the end records and the directory are within
    // reach and no further bytes need to be asked for.
    auto located = locate_central_directory(archive, archive.size());
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. Hence the explicit return below, and callers check the entry
    // count before they index.
    EXPECT_TRUE(located.has_value()) << (located ? "" : located.error());
    if (!located || !std::holds_alternative<ZipDirectoryLocation>(*located)) return {};
    auto location = std::get<ZipDirectoryLocation>(*located);
    // The reader gets only the directory's own bytes. The location goes with them because the
    // records hold offsets that count from the start of the archive, not from this slice.
    auto entries =
        read_central_directory(std::string_view(archive).substr(location.offset, location.size), location);
    EXPECT_TRUE(entries.has_value()) << (entries ? "" : entries.error());
    return {location, entries ? *entries : std::vector<ZipDirectoryEntry>{}};
}

// Returns either the decoded content or an error text starting with "open failed: " or "read
// failed: ", so a test can compare success and failure through one string.
std::string decode(const ZipDirectoryEntry& entry, std::string_view data) {
    // The format comes from the directory entry alone, so the checksum and sizes enforced while
    // decoding are the ones the directory records.
    ZipEntryFormat format{entry.method, entry.flags, entry.crc, entry.compressed_size, entry.size};
    // The lambda is mutable because its captured view shrinks with each call and so remembers the
    // position. Once the view is empty it returns 0, which marks the end of the input. The view
    // owns nothing: the bytes behind it must outlive the reader.
    auto reader = ZipEntryReader::open_stream(format, [data](std::span<std::uint8_t> out) mutable {
        std::size_t count = std::min(out.size(), data.size());
        std::copy_n(data.begin(), count, out.begin());
        data.remove_prefix(count);
        return runtime::Result<std::size_t>(count);
    });
    if (!reader) return "open failed: " + reader.error();
    std::string content;
    // Smaller than the larger test contents, so these take several reads: 10,000 bytes need at
    // least ten, which exercises the decoder's state between calls.
    std::uint8_t buffer[1000];
    while (true) {
        auto got = reader->read(buffer);
        if (!got) return "read failed: " + got.error();
        if (*got == 0) return content;
        content.append(reinterpret_cast<const char*>(buffer), *got);
    }
}

// Each entry's content as decoded from its span of the archive bytes.
std::vector<std::string> decode_all(const std::string& archive, const Directory& directory) {
    std::vector<std::string> contents;
    // The directory's offset is the limit for the entries' data. The result has one span per
    // entry, in the same order, which is why one index serves both below.
    auto spans = entry_spans(directory.entries, directory.location.offset);
    EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error());
    // On a failure the contents gathered so far are returned. The caller compares their number
    // with the entry count before it pairs them up.
    if (!spans) return contents;
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
        std::string_view span = std::string_view(archive).substr((*spans)[i].offset, (*spans)[i].length);
        // The span starts at the local header. Its length is read from the header itself, since
        // the name and extra field there may differ in length from those in the directory record.
        auto header = local_header_length(span);
        EXPECT_TRUE(header.has_value());
        if (!header) return contents;
        // Cut to the compressed size from the directory, so whatever follows the data inside the
        // span, such as a data descriptor, is not fed to the decoder.
        contents.push_back(
            decode(directory.entries[i], span.substr(*header, directory.entries[i].compressed_size)));
    }
    return contents;
}

// zip_discard closes the archive without writing anything back, which fits an archive that is only
// read.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// gtest builds a new fixture for each test, so names such as a.zip and z.zip can be reused by
// several tests.
class ZipDirectoryTest : public ::testing::Test {
  protected:
    test_support::TempDir temp;
    fs::path path(const std::string& name) const { return temp.path() / name; }
};

// Archives from several writers are read twice, once from raw bytes and once through libzip, and
// compared entry by entry. The comparison goes by index, so the order of the entries must agree as
// well as their fields and contents.
TEST_F(ZipDirectoryTest, ReadsWhatTheExtractorReads) {
    // Random bytes hardly compress and a run of one letter compresses very well, so the decoders
    // meet both extremes.
    const std::string big = test_support::random_bytes(150'000, 3);
    const std::string text(40'000, 'q');
    test_support::write_zip(path("libzip.zip"), {
                                                    {"readme.txt", "hello", ZipMethod::stored, 0100644},
                                                    {"bin/run", text, ZipMethod::deflate, 0100755},
                                                    {"data/blob", big, ZipMethod::bzip2, std::nullopt},
                                                    {"empty/", "", ZipMethod::stored, 040755},
                                                });
    // Without the UTF-8 flag a name counts as CP437, where byte 0x82 is é. The expected name is
    // therefore the UTF-8 form, not the stored bytes.
    RawZipEntry cp437 = test_support::stored_entry("caf\x82.txt", "cp437 name");
    RawZipEntry flagged = test_support::deflate_entry("\xc3\xa9t\xc3\xa9.txt", text);
    // Bit 11 of the flags marks the name as UTF-8, so its bytes are taken as they are.
    flagged.flags = 0x0800;
    RawZipEntry unicode_path = test_support::stored_entry("old-name.txt", "renamed");
    // The content of a Unicode path field: version 1, the CRC-32 of the plain name, then the UTF-8
    // name. The checksum ties the field to the plain name; if it did not match, the field would
    // count as outdated and the plain name would stand.
    const std::string unicode_field =
        "\x01" + le(test_support::crc32_of("old-name.txt"), 4) + "\xc3\xbc-new.txt";
    // An extra field starts with its two-byte id and two-byte length. Here the length is 15: one
    // version byte, four checksum bytes and ten name bytes.
    unicode_path.central_extra = le(0x7075, 2) + le(unicode_field.size(), 2) + unicode_field;
    test_support::write_raw_zip(
        path("raw.zip"),
        {cp437, flagged, unicode_path, test_support::zstd_entry("z", text),
         test_support::lzma_entry("l", big, false), test_support::lzma_entry("m", text, true)});
    const fs::path zip64_folder = path("zip64");
    fs::create_directories(zip64_folder / "sub");
    std::ofstream(zip64_folder / "a.txt") << text;
    std::ofstream(zip64_folder / "sub" / "b.bin", std::ios::binary) << big;
    // `-fz` forces ZIP64 records even though the files are small. Changing into the folder first
    // keeps the entry names relative, and `-r` adds a folder entry for `sub`.
    ASSERT_EQ(test_support::run_shell_command("cd '" + zip64_folder.string() +
                                              "' && zip -q -r -fz ../zip64.zip a.txt sub")
                  .status,
              0);
    test_support::write_zip_with_7z(path("deflate64.zip"), {{"d64", big + text}, {"small", "abc"}},
                                    "Deflate64");
    test_support::write_zip_with_7z(path("xz.zip"), {{"x", text}}, "XZ");

    for (const char* name : {"libzip.zip", "raw.zip", "zip64.zip", "deflate64.zip", "xz.zip"}) {
        SCOPED_TRACE(name);
        const std::string archive = read_all(path(name));
        Directory directory = read_directory(archive);
        auto contents = decode_all(archive, directory);

        int error = 0;
        std::unique_ptr<zip_t, ZipCloser> reference(zip_open(path(name).c_str(), ZIP_RDONLY, &error));
        ASSERT_TRUE(reference);
        ASSERT_EQ(directory.entries.size(),
                  static_cast<std::size_t>(zip_get_num_entries(reference.get(), 0)));
        ASSERT_EQ(contents.size(), directory.entries.size());
        for (std::size_t i = 0; i < directory.entries.size(); ++i) {
            const auto& entry = directory.entries[i];
            zip_stat_t stat;
            ASSERT_EQ(zip_stat_index(reference.get(), i, 0, &stat), 0);
            // ZIP_FL_ENC_STRICT makes libzip read unflagged names as CP437 instead of guessing the
            // encoding, which makes the reference name predictable.
            EXPECT_EQ(entry.name, zip_get_name(reference.get(), i, ZIP_FL_ENC_STRICT));
            EXPECT_EQ(entry.method, stat.comp_method);
            EXPECT_EQ(entry.crc, stat.crc);
            EXPECT_EQ(entry.size, stat.size);
            EXPECT_EQ(entry.compressed_size, stat.comp_size);
            zip_uint8_t host = 0;
            zip_uint32_t attributes = 0;
            zip_file_get_external_attributes(reference.get(), i, 0, &host, &attributes);
            EXPECT_EQ(entry.host, host);
            EXPECT_EQ(entry.external_attributes, attributes);

            auto reader = ZipEntryReader::open(reference.get(), i);
            ASSERT_TRUE(reader.has_value());
            std::string expected;
            std::uint8_t buffer[4096];
            // A count of 0 ends the entry. A read error ends the loop too and leaves `expected`
            // with what was read until then.
            while (auto got = reader->read(buffer)) {
                if (*got == 0) break;
                expected.append(reinterpret_cast<const char*>(buffer), *got);
            }
            // Compared inside EXPECT_TRUE so that a mismatch prints at most 80 bytes, not 150,000
            // random ones.
            EXPECT_TRUE(contents[i] == expected) << entry.name << ": " << contents[i].substr(0, 80);
        }
    }
}

TEST_F(ZipDirectoryTest, AShortTailAsksForTheBytesItLacks) {
    test_support::write_raw_zip(path("a.zip"), {test_support::stored_entry("a", std::string(5000, 'a')),
                                                test_support::stored_entry("b", "b")});
    std::string archive = read_all(path("a.zip"));
    // A comment makes the end record start further from the end.
    put16(archive, archive.size() - 2, 300);
    // Appended only after the length was patched: until then the comment length field is the last
    // two bytes of the archive.
    archive += std::string(300, 'c');
    const Directory whole = read_directory(archive);
    ASSERT_EQ(whole.entries.size(), 2u);
    const std::uint64_t size = archive.size();
    // The end record has 22 fixed bytes followed by the 300 of the comment, so it starts 322 bytes
    // before the end.
    const std::uint64_t end_record = size - 300 - 22;

    struct Case {
        const char* label;
        std::size_t tail;
        std::uint64_t fetch_from;
    };
    // A 300-byte tail holds just the comment. One of 322 starts exactly at the end record and
    // lacks the 20 bytes before it, where a ZIP64 locator would be. The directory takes 2 × (46 +
    // 1) = 94 bytes and starts 416 from the end, so 400 falls 16 short. With no end record in view
    // the answer is 0, as the longest comment would reach back further than this small archive.
    const Case cases[] = {
        {"shorter than an end record", 10, 0},
        {"end record not reached", 300, 0},
        {"locator place not reached", 322, end_record - 20},
        {"directory not reached", 400, whole.location.offset},
    };
    for (const auto& c : cases) {
        // Only the view is shortened. The size stays that of the full archive, so the offset asked
        // for counts from the archive's start.
        auto located =
            locate_central_directory(std::string_view(archive).substr(archive.size() - c.tail), size);
        ASSERT_TRUE(located.has_value()) << c.label << ": " << located.error();
        ASSERT_TRUE(std::holds_alternative<ZipTailTooShort>(*located)) << c.label;
        EXPECT_EQ(std::get<ZipTailTooShort>(*located).offset, c.fetch_from) << c.label;
    }
}

TEST_F(ZipDirectoryTest, Zip64RecordsOutsideTheTailAreAskedFor) {
    const fs::path folder = path("in");
    fs::create_directories(folder);
    std::ofstream(folder / "a.txt") << std::string(3000, 'x');
    ASSERT_EQ(
        test_support::run_shell_command("cd '" + folder.string() + "' && zip -q -fz ../z.zip a.txt").status,
        0);
    const std::string archive = read_all(path("z.zip"));
    const Directory whole = read_directory(archive);
    ASSERT_EQ(whole.entries.size(), 1u);
    // The tail holds exactly the 20-byte locator and the 22-byte end record. The ZIP64 end record,
    // 56 bytes long, lies directly before them, so the request must start there.
    auto located =
        locate_central_directory(std::string_view(archive).substr(archive.size() - 22 - 20), archive.size());
    ASSERT_TRUE(located.has_value()) << located.error();
    ASSERT_TRUE(std::holds_alternative<ZipTailTooShort>(*located));
    EXPECT_EQ(std::get<ZipTailTooShort>(*located).offset, archive.size() - 22 - 20 - 56);
}

// Fetched by range from the end, the directory is the one the whole file holds, wherever the end records put
// it: behind the longest comment, the end records lie beyond the first fetch, and a ZIP64 record further
// back still.
TEST_F(ZipDirectoryTest, TheDirectoryFetchedFromTheEndIsTheOneTheFileHolds) {
    const fs::path folder = path("in");
    fs::create_directories(folder);
    std::ofstream(folder / "a.bin", std::ios::binary) << test_support::random_bytes(100'000, 3);
    std::ofstream(folder / "b.txt") << "b";
    struct Case {
        const char* label;
        const char* zip_options;
        std::size_t comment;
    };
    // 0xFFFF is the largest length the 16-bit comment field can hold, which puts the end record
    // 65,557 bytes before the end.
    const Case cases[] = {
        {"classic", "", 0},
        {"classic, longest comment", "", 0xFFFF},
        {"ZIP64", "-fz", 0},
        {"ZIP64, longest comment", "-fz", 0xFFFF},
    };
    test_support::HttpTestServer server;
    auto client = *HttpClient::create();
    for (const auto& c : cases) {
        const fs::path zip = path("z.zip");
        // zip updates an archive that already exists, so the one from the previous case, comment
        // included, has to go first.
        fs::remove(zip);
        ASSERT_EQ(test_support::run_shell_command("cd '" + folder.string() + "' && zip -q -0 " +
                                                  c.zip_options + " ../z.zip a.bin b.txt")
                      .status,
                  0);
        std::string archive = read_all(zip);
        put16(archive, archive.size() - 2, c.comment);
        archive += std::string(c.comment, 'c');
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before it is opened again below.
        std::ofstream(zip, std::ios::binary | std::ios::trunc) << archive;
        const int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto whole = read_zip_directory(fd);
        ::close(fd);
        ASSERT_TRUE(whole.has_value()) << c.label << ": " << whole.error();

        server.set_route("/z.zip", test_support::TestResponse{.body = archive});
        // A new validator for each case, as the archive behind the same address changes from case
        // to case.
        ResourceValidator validator;
        auto fetched = fetch_zip_directory(*client, server.url("/z.zip"), archive.size(), validator);
        ASSERT_TRUE(fetched.has_value()) << c.label << ": " << fetched.error();
        EXPECT_EQ(fetched->directory.location, whole->location) << c.label;
        EXPECT_EQ(fetched->directory.entries, whole->entries) << c.label;
        // The bytes handed back run from the start of the directory to the end of the archive,
        // with the end records and the comment.
        EXPECT_EQ(fetched->end_bytes, archive.substr(whole->location.offset)) << c.label;
    }
}

TEST_F(ZipDirectoryTest, RejectsEndRecordsThatDoNotDescribeThisArchive) {
    test_support::write_raw_zip(
        path("a.zip"), {test_support::stored_entry("a", "alpha"), test_support::stored_entry("b", "beta")});
    const std::string good = read_all(path("a.zip"));
    const std::size_t end = good.size() - 22;
    struct Case {
        const char* label;
        std::function<void(std::string&)> change;
        std::int64_t size_delta;
    };
    // Offsets within the end record: 4 is the disk number, 8 and 10 the entry counts of this disk
    // and in total, 12 the directory's size, 16 its offset, 20 the comment length. The archive has
    // 187 bytes and `end` is 165, so a directory of 200 cannot fit before it, and nine entries
    // need at least 414 bytes where 94 exist.
    const Case cases[] = {
        {"archive larger than the manifest says", [](std::string&) {}, -1},
        {"archive smaller than the manifest says", [](std::string&) {}, 1},
        {"no end record", [&](std::string& a) { a[end] = 'X'; }, 0},
        {"several disks", [&](std::string& a) { put16(a, end + 4, 1); }, 0},
        {"disk entry count differs", [&](std::string& a) { put16(a, end + 8, 1); }, 0},
        {"directory larger than its place", [&](std::string& a) { put32(a, end + 12, 200); }, 0},
        {"directory offset past its place", [&](std::string& a) { put32(a, end + 16, end); }, 0},
        {"more entries than fit", [&](std::string& a) { put16(a, end + 8, 9), put16(a, end + 10, 9); }, 0},
        {"comment length past the end", [&](std::string& a) { put16(a, end + 20, 1); }, 0},
    };
    for (const auto& c : cases) {
        std::string archive = good;
        c.change(archive);
        std::string_view tail = archive;
        // Adding a negative delta wraps around in unsigned arithmetic and still gives the right
        // result: 187 and -1 make 186.
        std::uint64_t size = archive.size() + c.size_delta;
        // Keeps the tail from being longer than the claimed size. The end record then seems to
        // start at 164, while the recorded directory ends at 165.
        if (c.size_delta < 0) tail.remove_prefix(1);
        auto located = locate_central_directory(tail, size);
        // An error and a request for more bytes both count as rejected; only a location would let
        // the caller go on.
        const bool usable = located && std::holds_alternative<ZipDirectoryLocation>(*located);
        EXPECT_FALSE(usable) << c.label;
    }
}

TEST_F(ZipDirectoryTest, RejectsDirectoryEntriesOutOfBounds) {
    test_support::write_raw_zip(path("a.zip"),
                                {test_support::stored_entry("first.txt", std::string(100, '1')),
                                 test_support::stored_entry("second.txt", std::string(100, '2'))});
    const std::string good = read_all(path("a.zip"));
    const Directory directory = read_directory(good);
    ASSERT_EQ(directory.entries.size(), 2u);
    const std::size_t record = directory.location.offset;  // the first entry's record
    struct Case {
        const char* label;
        std::function<void(std::string&)> change;
    };
    // Offsets within a directory record: 8 flags, 20 compressed size, 24 size, 28 name length, 30
    // extra length, 34 disk, 42 local header offset, 46 the name. The second record starts after
    // 46 + 9 bytes, "first.txt" being nine long; setting its header offset to 0 makes it share the
    // first entry's. A local header needs 30 bytes, so one starting 10 before the directory would
    // run into it.
    const Case cases[] = {
        {"bad signature", [&](std::string& d) { d[record] = 'X'; }},
        {"name runs past the directory", [&](std::string& d) { put16(d, record + 28, 4000); }},
        {"extra field runs past the directory", [&](std::string& d) { put16(d, record + 30, 4000); }},
        {"entry on another disk", [&](std::string& d) { put16(d, record + 34, 1); }},
        {"local header inside the directory",
         [&](std::string& d) { put32(d, record + 42, directory.location.offset - 10); }},
        {"data runs into the directory",
         [&](std::string& d) { put32(d, record + 20, directory.location.offset); }},
        {"sizes need ZIP64 but no extra field", [&](std::string& d) { put32(d, record + 24, 0xFFFFFFFF); }},
        {"invalid UTF-8 in a flagged name",
         [&](std::string& d) { put16(d, record + 8, 0x0800), d[record + 46] = '\xff'; }},
        {"two entries at one offset", [&](std::string& d) { put32(d, record + 46 + 9 + 42, 0); }},
    };
    for (const auto& c : cases) {
        std::string archive = good;
        c.change(archive);
        auto entries = read_central_directory(
            std::string_view(archive).substr(directory.location.offset, directory.location.size),
            directory.location);
        bool usable = entries.has_value();
        // Some faults show only when entries are compared with each other or with the directory's
        // start, so a case passes when either step refuses.
        if (usable) usable = entry_spans(*entries, directory.location.offset).has_value();
        EXPECT_FALSE(usable) << c.label;
    }
    // The slice still holds two records while the count says one. The bytes left over must make
    // the read fail rather than be ignored.
    auto fewer = directory.location;
    fewer.entry_count = 1;
    EXPECT_FALSE(
        read_central_directory(std::string_view(good).substr(fewer.offset, fewer.size), fewer).has_value());
}

TEST_F(ZipDirectoryTest, DecodingFromBytesChecksWhatTheDirectoryRecords) {
    const std::string content = test_support::random_bytes(5000, 9) + std::string(5000, 'z');
    RawZipEntry deflated = test_support::deflate_entry("d", content);
    RawZipEntry stored = test_support::stored_entry("s", content);
    // Builds the entry straight from the raw fields, without an archive around it. The compressed
    // size is that of the full data, so a case can hand over shorter or longer data than recorded.
    auto entry_of = [](const RawZipEntry& raw) {
        ZipDirectoryEntry entry;
        entry.method = raw.method;
        entry.flags = raw.flags;
        entry.crc = raw.crc;
        entry.size = raw.size;
        entry.compressed_size = raw.data.size();
        return entry;
    };
    struct Case {
        const char* label;
        ZipDirectoryEntry entry;
        std::string data;
        std::string expected_prefix;
    };
    // Changes a fresh copy, so one case's alteration does not reach the others.
    auto with = [&](const RawZipEntry& raw, auto change) {
        auto entry = entry_of(raw);
        change(entry);
        return entry;
    };
    // The content is 10,000 bytes. Trailing bytes after a stored entry are left unread, since
    // reading stops at the recorded size. A recorded size of 9,999 fails once decoding yields
    // more. A stored entry claiming 10,001 bytes from 10,000 is refused on opening, as stored data
    // has equal sizes. Flag bit 0 marks encryption.
    const Case cases[] = {
        {"deflate", entry_of(deflated), deflated.data, content},
        {"stored, more bytes than recorded", entry_of(stored), stored.data + "trailing", content},
        {"wrong checksum", with(deflated, [](auto& e) { e.crc ^= 1; }), deflated.data,
         "read failed: CRC error"},
        {"cut short", entry_of(deflated), deflated.data.substr(0, 100),
         "read failed: deflate: compressed data ends early"},
        {"longer than recorded", with(deflated, [](auto& e) { e.size -= 1; }), deflated.data,
         "read failed: decoded length exceeds the recorded size"},
        {"encrypted", with(deflated, [](auto& e) { e.flags |= 1; }), deflated.data,
         "open failed: No password provided"},
        {"unknown method", with(deflated, [](auto& e) { e.method = 99; }), deflated.data,
         "open failed: Compression method not supported"},
        {"stored sizes differ", with(stored, [](auto& e) { e.size += 1; }), stored.data,
         "open failed: Zip archive inconsistent"},
    };
    for (const auto& c : cases) {
        std::string got = decode(c.entry, c.data);
        EXPECT_TRUE(got.starts_with(c.expected_prefix)) << c.label << ": " << got.substr(0, 100);
        // A prefix match alone would let extra bytes after the content pass, so the successful
        // cases compare the length too.
        if (c.expected_prefix == content) {
            EXPECT_EQ(got.size(), content.size()) << c.label;
        }
    }
}

}  // namespace
}  // namespace downloader
