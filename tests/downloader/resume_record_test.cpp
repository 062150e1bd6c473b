// The resume record: round trip, strict reading, bounded and link-refusing file reads.
#include "downloader/update/resume_record.h"

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;

// The entity tag keeps its own double quotes, so the round trip also covers characters that have
// to be escaped in the record's text. The archive part gets three values here, and the fourth one,
// set in a later test, stays at its default.
const ResumeRecord sample{{"client.zip", 1'073'741'824, "0123456789abcdef0123456789abcdef"},
                          {"\"etag-1\"", "Tue, 01 Dec 2026 10:00:00 GMT"}};

TEST(ResumeRecordTest, WritesAndReadsBack) {
    test_support::TempDir temp;
    // The suffix goes after the whole file name, so client.zip gives client.zip.resume and keeps
    // its own extension.
    const fs::path path = resume_record_path(temp / "client.zip");
    EXPECT_EQ(path.filename(), "client.zip.resume");
    ASSERT_TRUE(write_resume_record(path, sample).has_value());
    auto read = read_resume_record(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, sample);

    // Written over the first record at the same path, so this also shows that a write replaces
    // what is there and that a record without a validator reads back equal.
    ResumeRecord other = sample;
    other.validator = {};
    ASSERT_TRUE(write_resume_record(path, other).has_value());
    // Compared without unwrapping: a failed read holds an error, which never equals a record.
    EXPECT_EQ(read_resume_record(path), other);
    // The sibling used for the replacement does not stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(ResumeRecordTest, ReadsOnlyCompleteRecords) {
    struct Case {
        const char* text;
        const char* error_part;
    };
    const Case cases[] = {
        {R"({"name":"a","size":1,"hash":"h","etag":"","last_modified":""})", nullptr},
        {R"({"name":"a","size":1,"hash":"h","etag":""})", "missing field `last_modified`"},
        {R"({"name":"a","size":1,"hash":"h","etag":"","last_modified":"","size":2})",
         "duplicate field `size`"},
        {R"({"name":"a","size":-1,"hash":"h","etag":"","last_modified":""})", "invalid"},
        {R"({"name":"a","size":"1","hash":"h","etag":"","last_modified":""})", "invalid type"},
        {R"(["name"])", "invalid type"},
        {R"({"name":"a","size":1,"hash":"h","etag":"","last_modified":""} x)", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto read = parse_resume_record(c.text);
        // Null marks the one text that must parse. It has no entry for the archive's fourth value,
        // so a record lacking that is still complete, while one lacking last_modified is not.
        if (c.error_part == nullptr) {
            EXPECT_TRUE(read.has_value()) << c.text;
        } else {
            // Stops the test here, because error() may only be called on a result that holds no
            // value.
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
        }
    }
}

// Whatever validator a server sends, the record written with it is one the reader takes back: a tag too long
// for the record is not kept at all.
TEST(ResumeRecordTest, ARecordOfAnyServersValidatorIsReadBack) {
    struct Case {
        const char* label;
        std::string etag;
        bool kept;
    };
    // The first tag is exactly kMaxEntityTagLength long: two quotes around backslashes, each of
    // which takes two characters once escaped. The second has 20'002 characters with its quotes
    // and must be dropped whole, not shortened.
    const Case cases[] = {
        // Every character escaped in the record's text.
        {"longest tag", "\"" + std::string(kMaxEntityTagLength - 2, '\\') + "\"", true},
        {"longer tag", "\"" + std::string(20'000, 'x') + "\"", false},
    };
    test_support::TempDir temp;
    for (const auto& c : cases) {
        HttpHead head;
        head.etag = c.etag;
        // 64 backslashes become 128 characters in the record, which adds to the size the reader
        // has to accept.
        head.last_modified = std::string(64, '\\');
        // The longest file name, every character escaped too.
        const ResumeRecord record{{std::string(255, '"'), 1, std::string(32, 'a'), std::string(64, 'b')},
                                  validator_of(head)};
        EXPECT_EQ(record.validator.etag, c.kept ? c.etag : "") << c.label;
        ASSERT_TRUE(write_resume_record(temp / "r.resume", record).has_value()) << c.label;
        auto read = read_resume_record(temp / "r.resume");
        ASSERT_TRUE(read.has_value()) << c.label << ": " << read.error();
        EXPECT_EQ(*read, record) << c.label;
    }
}

TEST(ResumeRecordTest, RefusesLinksFoldersAndOversizedFiles) {
    test_support::TempDir temp;
    ASSERT_TRUE(write_resume_record(temp / "real", sample).has_value());
    // The target is a valid record, so only the link itself can be the reason for refusal; the
    // last check confirms that the target still reads.
    fs::create_symlink(temp / "real", temp / "link");
    fs::create_directory(temp / "folder");
    test_support::write_file(temp / "big", std::string(kMaxResumeRecordSize + 1, ' '));
    for (const char* name : {"link", "folder", "big", "missing"}) {
        EXPECT_FALSE(read_resume_record(temp / name).has_value()) << name;
    }
    EXPECT_TRUE(read_resume_record(temp / "real").has_value());
}

}  // namespace
}  // namespace downloader
