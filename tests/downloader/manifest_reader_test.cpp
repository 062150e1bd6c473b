// Strict manifest reading and the HD map path rule.
#include <gtest/gtest.h>

#include <string>

#include "downloader/manifest/manifest.h"

namespace downloader {
namespace {

// The same digest as in entry_a and in several literals below; they must change together.
const std::string hash_a = "0123456789abcdef0123456789abcdef";
// A bare member without braces or commas, so it can be placed anywhere in a document, as the case
// with the archive ahead of the files does.
const std::string archive =
    R"("archive":{"name":"client.zip","size":100,"hash":"fedcba9876543210fedcba9876543210"})";
const std::string entry_a = R"("a.txt":{"size":12,"hash":"0123456789abcdef0123456789abcdef"})";

// The arguments are pasted in as raw JSON, neither quoted nor checked. A version given as text
// therefore needs its own quotes, "\"12\"", and archive_member may hold two members joined by a
// comma to build a doubled key.
std::string manifest_with(const std::string& version, const std::string& files,
                          const std::string& archive_member) {
    return "{\"version\":" + version + ",\"files\":" + files + "," + archive_member + "}";
}

// Reading does not filter or judge values: the HD map entry stays in the map, and a hash is kept
// as written, whatever its length or letter case.
TEST(ParseManifest, ReadsAllFieldsAndKeepsHdmapEntries) {
    std::string text = R"({
        "version": 42,
        "files": {
            "a.txt": {"size": 12, "hash": "0123456789abcdef0123456789abcdef"},
            "data/hdmap/map.otbm": {"size": 0, "hash": "ABCDEF"},
            "dir/b.bin": {"size": 18446744073709551615, "hash": ""}
        },
        "archive": {"name": "client.zip", "size": 4294967296, "hash": "fedcba9876543210fedcba9876543210"}
    })";
    auto manifest = parse_manifest(text);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->version, 42u);
    // 18446744073709551615 is 2^64 - 1, the largest size a u64 holds; it would lose digits if it
    // passed through a double.
    FileMap expected_files{
        {"a.txt", {12, hash_a}},
        {"data/hdmap/map.otbm", {0, "ABCDEF"}},
        {"dir/b.bin", {18446744073709551615ull, ""}},
    };
    EXPECT_EQ(manifest->files, expected_files);
    // 4294967296 is 2^32, which would wrap to 0 in a 32-bit size.
    EXPECT_EQ(manifest->archive,
              (ArchiveEntry{"client.zip", 4294967296ull, "fedcba9876543210fedcba9876543210"}));
}

// The archive is not part of the row, since the cases use different ones; the test checks just its
// name, which they share.
struct AcceptedCase {
    const char* name;
    std::string text;
    std::uint32_t version;
    FileMap files;
};

TEST(ParseManifest, AcceptsValidVariants) {
    // Two rules on doubled keys meet here. Unknown keys may repeat, and so may a path inside
    // "files", where the later entry replaces the earlier: a.txt ends with size 3 and hash "new".
    // Known field names may not repeat, as the rejection cases below show. A known name counts
    // only at its own level, so a "files" key inside an entry or the archive is skipped with
    // whatever it contains.
    const AcceptedCase cases[] = {
        {"empty files", manifest_with("0", "{}", archive), 0, {}},
        {"largest version", manifest_with("4294967295", "{}", archive), 4294967295u, {}},
        {"unknown keys at every level, doubled too",
         R"({"built":"2024-01-01","version":3,"built":1,"files":{"a.txt":{"size":12,"mode":7,"mode":8,)"
         R"("hash":"0123456789abcdef0123456789abcdef"}},"archive":{"name":"client.zip","size":100,"x":[],)"
         R"("hash":"fedcba9876543210fedcba9876543210"}})",
         3,
         {{"a.txt", {12, hash_a}}}},
        {"doubled path keeps the value written last",
         manifest_with(
             "1",
             R"({"a.txt":{"size":1,"hash":"old"},"b":{"size":2,"hash":"b"},"a.txt":{"size":3,"hash":"new"}})",
             archive),
         1,
         {{"a.txt", {3, "new"}}, {"b", {2, "b"}}}},
        {"whitespace around the document", "\n\t " + manifest_with("5", "{}", archive) + " \r\n", 5, {}},
        {"a \"files\" key below the top is an unknown key",
         R"({"x":{"files":{"bad":1}},"version":1,"files":{"a":{"size":1,"hash":"h","files":{"q":[]}}},)"
         R"("archive":{"name":"client.zip","size":1,"hash":"h","files":{"bad":1}}})",
         1,
         {{"a", {1, "h"}}}},
        {"nested values and lists inside an entry",
         manifest_with("1", R"({"a":{"m":{"n":{"size":"x"}},"l":[{"size":1},[[]]],"size":1,"hash":"h"}})",
                       archive),
         1,
         {{"a", {1, "h"}}}},
        {"files after the archive",
         "{" + archive + R"(,"files":{"b":{"size":2,"hash":"h"}},"version":9})",
         9,
         {{"b", {2, "h"}}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The result holds either a manifest or an error text, so the ASSERT below has to stop the
        // test before the manifest is used.
        auto manifest = parse_manifest(test.text);
        ASSERT_TRUE(manifest.has_value()) << manifest.error();
        EXPECT_EQ(manifest->version, test.version);
        EXPECT_EQ(manifest->files, test.files);
        EXPECT_EQ(manifest->archive.name, "client.zip");
    }
}

// error is the complete message in three of the tests that use this type, and just its beginning
// in the test on malformed JSON, where the rest is the parser's own position and wording.
struct RejectedCase {
    const char* name;
    std::string text;
    std::string error;
};

TEST(ParseManifest, RejectsMissingAndDoubledKeysAtEveryLevel) {
    // A fault in a top-level field names the field alone; inside an entry or the archive the
    // message adds where, as in "at files."a"" or "at archive". A doubled field is refused even
    // when both values are equal, as with version 1 written twice.
    const RejectedCase cases[] = {
        {"no version", "{\"files\":{}," + archive + "}", "missing field `version`"},
        {"no files", "{\"version\":1," + archive + "}", "missing field `files`"},
        {"no archive though files are complete", "{\"version\":1,\"files\":{" + entry_a + "}}",
         "missing field `archive`"},
        {"entry without size", manifest_with("1", R"({"a":{"hash":"h"}})", archive),
         "missing field `size` at files.\"a\""},
        {"entry without hash", manifest_with("1", R"({"a":{"size":1}})", archive),
         "missing field `hash` at files.\"a\""},
        {"archive without name", manifest_with("1", "{}", R"("archive":{"size":1,"hash":"h"})"),
         "missing field `name` at archive"},
        {"archive without size", manifest_with("1", "{}", R"("archive":{"name":"n","hash":"h"})"),
         "missing field `size` at archive"},
        {"archive without hash", manifest_with("1", "{}", R"("archive":{"name":"n","size":1})"),
         "missing field `hash` at archive"},
        {"version twice", "{\"version\":1,\"version\":1,\"files\":{}," + archive + "}",
         "duplicate field `version`"},
        {"files twice", "{\"version\":1,\"files\":{},\"files\":{}," + archive + "}",
         "duplicate field `files`"},
        {"archive twice", manifest_with("1", "{}", archive + "," + archive), "duplicate field `archive`"},
        {"entry size twice", manifest_with("1", R"({"a":{"size":1,"hash":"h","size":1}})", archive),
         "duplicate field `size` at files.\"a\""},
        {"entry hash twice", manifest_with("1", R"({"a":{"hash":"h","size":1,"hash":"h"}})", archive),
         "duplicate field `hash` at files.\"a\""},
        {"archive name twice",
         manifest_with("1", "{}", R"("archive":{"name":"n","name":"m","size":1,"hash":"h"})"),
         "duplicate field `name` at archive"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto manifest = parse_manifest(test.text);
        ASSERT_FALSE(manifest.has_value());
        // Compares the whole message, so a change of wording or of the quoting of paths in the
        // parser must be made here too.
        EXPECT_EQ(manifest.error(), test.error);
    }
}

TEST(ParseManifest, RejectsWrongTypesAndRanges) {
    // Pastes the size unquoted, so each case decides by its own text whether it is a number, a
    // string or a boolean.
    auto with_entry_size = [](const std::string& size) {
        return manifest_with("1", R"({"a":{"size":)" + size + R"(,"hash":"h"}})", archive);
    };
    // Two kinds of refusal are kept apart. "invalid type" is for another JSON kind and for numbers
    // written with a fraction or exponent, even when they are whole: 12.0 and 1e3 are refused.
    // "invalid value" is for integers outside the range: -1, 4294967296 (2^32) for the version,
    // 18446744073709551616 (2^64) for a size. The message repeats the number as it was written, so
    // 1e3 does not turn into 1000.
    const RejectedCase cases[] = {
        {"version 12.0", manifest_with("12.0", "{}", archive),
         "invalid type: floating point `12.0`, expected u32 at version"},
        {"version 1e3", manifest_with("1e3", "{}", archive),
         "invalid type: floating point `1e3`, expected u32 at version"},
        {"version above 32 bits", manifest_with("4294967296", "{}", archive),
         "invalid value: integer `4294967296`, expected u32 at version"},
        {"version negative", manifest_with("-1", "{}", archive),
         "invalid value: integer `-1`, expected u32 at version"},
        {"version as text", manifest_with("\"12\"", "{}", archive),
         "invalid type: string \"12\", expected u32 at version"},
        {"version null", manifest_with("null", "{}", archive), "invalid type: null, expected u32 at version"},
        {"size 12.0", with_entry_size("12.0"),
         "invalid type: floating point `12.0`, expected u64 at files.\"a\".size"},
        {"size -1", with_entry_size("-1"), "invalid value: integer `-1`, expected u64 at files.\"a\".size"},
        {"size as text", with_entry_size("\"12\""),
         "invalid type: string \"12\", expected u64 at files.\"a\".size"},
        {"size true", with_entry_size("true"),
         "invalid type: boolean `true`, expected u64 at files.\"a\".size"},
        {"size 2^64", with_entry_size("18446744073709551616"),
         "invalid value: integer `18446744073709551616`, expected u64 at files.\"a\".size"},
        {"archive size 1.5", manifest_with("1", "{}", R"("archive":{"name":"n","size":1.5,"hash":"h"})"),
         "invalid type: floating point `1.5`, expected u64 at archive.size"},
        {"hash as object", manifest_with("1", R"({"a":{"size":1,"hash":{}}})", archive),
         "invalid type: map, expected a string at files.\"a\".hash"},
        {"archive name as number", manifest_with("1", "{}", R"("archive":{"name":7,"size":1,"hash":"h"})"),
         "invalid type: integer `7`, expected a string at archive.name"},
        {"files as list", manifest_with("1", "[]", archive),
         "invalid type: sequence, expected a map of files at files"},
        {"entry as text", manifest_with("1", R"({"a b":"x"})", archive),
         "invalid type: string \"x\", expected a file entry object at files.\"a b\""},
        {"archive as text", manifest_with("1", "{}", R"("archive":"client.zip")"),
         "invalid type: string \"client.zip\", expected an archive object at archive"},
        {"document is a list", "[1,2]", "invalid type: sequence, expected a manifest object"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto manifest = parse_manifest(test.text);
        ASSERT_FALSE(manifest.has_value());
        EXPECT_EQ(manifest.error(), test.error);
    }
}

// The map is read while the document is parsed, yet a fault is reported as if the document were checked key
// by key once whole: its syntax first, then "version", "files" and its members in document order, then
// "archive".
TEST(ParseManifest, ReportsTheFirstFaultInReadingOrder) {
    // In the first row the negative size comes earlier in the text, but the version is reported
    // because it is checked first. In the second, the doubled "files" key outranks the bad entry
    // inside it. In the third, the bad entry outranks the missing archive. A parser that returned
    // at the first fault it met would fail the first two, so entry faults have to be held back
    // until the rest is known. The row with a doubled path shows that a good earlier entry does
    // not hide a bad later one. In messages, tabs and quotes in a path are escaped while other
    // UTF-8 stays as it is.
    const RejectedCase cases[] = {
        {"bad entry before a bad version",
         R"({"files":{"a":{"size":-1,"hash":""}},"version":"x",)" + archive + "}",
         "invalid type: string \"x\", expected u32 at version"},
        {"bad entry in files written twice",
         "{\"version\":1,\"files\":{\"a\":1},\"files\":{}," + archive + "}", "duplicate field `files`"},
        {"bad entry and no archive", R"({"version":1,"files":{"a":1}})",
         "invalid type: integer `1`, expected a file entry object at files.\"a\""},
        {"two bad entries", manifest_with("1", R"({"a":{"size":1},"b":1})", archive),
         "missing field `hash` at files.\"a\""},
        {"bad entry after a good one of the same path",
         manifest_with("1", R"({"a":{"size":1,"hash":"h"},"a":{"size":1,"hash":2}})", archive),
         "invalid type: integer `2`, expected a string at files.\"a\".hash"},
        {"entry as list", manifest_with("1", R"({"a":[{"size":1,"hash":"h"}]})", archive),
         "invalid type: sequence, expected a file entry object at files.\"a\""},
        {"path with characters that are escaped", manifest_with("1", "{\"t\\tq\\\"\xc3\xa9\":null}", archive),
         "invalid type: null, expected a file entry object at files.\"t\\tq\\\"\xc3\xa9\""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto manifest = parse_manifest(test.text);
        ASSERT_FALSE(manifest.has_value());
        EXPECT_EQ(manifest.error(), test.error);
    }
    // Syntax decides before any record does, wherever the fault lies.
    const std::string too_deep =
        R"({"a":{"size":1,"hash":"h","x":)" + std::string(70, '[') + std::string(70, ']') + "}}";
    // Both documents also hold a record fault, an entry that is a number and a version that is
    // text, which must not be the one reported. The 70 nested lists are more than the 64 levels
    // allowed by themselves, and they sit under an unknown key, so skipped values count towards
    // the depth too.
    const std::pair<std::string, std::string> syntax_cases[] = {
        {manifest_with("1", R"({"a":1})", archive) + " x", "parse error at line 1, column "},
        {manifest_with("\"x\"", too_deep, archive), "nesting deeper than 64 levels"},
    };
    for (const auto& [text, error] : syntax_cases) {
        auto manifest = parse_manifest(text);
        ASSERT_FALSE(manifest.has_value());
        // Compares the beginning only, so the exact column is left open.
        EXPECT_TRUE(manifest.error().starts_with(error)) << manifest.error();
    }
}

// Unlike "hash", this field is optional and never makes a manifest invalid here: a value that is
// doubled or not text is dropped. Of two values neither is kept, in contrast to a doubled path,
// where the last one wins.
TEST(ParseManifest, KeepsSha256OnlyWhenWrittenOnceAsText) {
    const std::string sha = std::string(64, 'a');
    // Each text is a member to be pasted after "hash" as raw JSON, which is why the values carry
    // their own quotes.
    const std::pair<std::string, std::string> cases[] = {
        {R"("sha256":")" + sha + R"(")", sha},
        {R"("sha256":"x","sha256":"y")", ""},
        {R"("sha256":7)", ""},
        {R"("sha256":null)", ""},
        {R"("other":"x")", ""},
    };
    for (const auto& [member, expected] : cases) {
        SCOPED_TRACE(member);
        // The same member goes into the file entry and the archive, so one pass checks that both
        // treat it alike.
        std::string text = manifest_with("1", R"({"a":{"size":1,"hash":"h",)" + member + "}}",
                                         R"("archive":{"name":"n","size":1,"hash":"h",)" + member + "}");
        auto manifest = parse_manifest(text);
        ASSERT_TRUE(manifest.has_value()) << manifest.error();
        EXPECT_EQ(manifest->files.at("a").sha256, expected);
        EXPECT_EQ(manifest->archive.sha256, expected);
    }
}

TEST(ParseManifest, RejectsTextThatIsNotOneJsonDocument) {
    // Accepted as it stands, so the cases derived from it fail just for what they add or cut off.
    const std::string valid = manifest_with("1", "{}", archive);
    // The last case drops the closing brace. Each field is already complete by then, so a reader
    // that stopped once it had what it needed would wrongly accept it.
    const RejectedCase cases[] = {
        {"empty", "", "parse error at line 1, column 1"},
        {"html", "<html><body>Not here</body></html>", "parse error at line 1, column 1"},
        {"trailing garbage", valid + " x", "parse error"},
        {"two documents", valid + valid, "parse error"},
        {"cut short", valid.substr(0, valid.size() - 1), "parse error"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto manifest = parse_manifest(test.text);
        ASSERT_FALSE(manifest.has_value());
        // The first two cases fix the position at the very first character; for the others it is
        // enough that the message is a parse error.
        EXPECT_TRUE(manifest.error().starts_with(test.error)) << manifest.error();
    }
}

// The prefix must stand at the very start, in the same letter case, and with its final slash. So
// "data/hdmap/" matches although nothing follows it, while "data/hdmap" and "x/data/hdmap/a" do
// not.
TEST(IsHdmapPath, MatchesOnlyTheTwoPrefixesExactly) {
    const std::pair<const char*, bool> cases[] = {
        {"data/hdmap/map.otbm", true},
        {"data/hdmap/sub/dir/x.bin", true},
        {"Orvik.app/Contents/Resources/data/hdmap/x.png", true},
        {"data/hdmap/", true},
        {"data/hdmapx/a", false},
        {"Data/hdmap/a", false},
        {"data/hdmap", false},
        {"/data/hdmap/a", false},
        {"x/data/hdmap/a", false},
        {"Orvik.app/Contents/Resources/data/hdmap", false},
        {"orvik.app/Contents/Resources/data/hdmap/x.png", false},
        {"", false},
    };
    for (const auto& [path, expected] : cases) {
        // The path is printed on failure because the loop sets no trace to tell the cases apart.
        EXPECT_EQ(is_hdmap_path(path), expected) << path;
    }
}

}  // namespace
}  // namespace downloader
