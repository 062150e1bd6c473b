// Strict reading of the HD map manifest and the rule that keeps its file names inside the HD map folder.
#include "downloader/hdmap/hdmap_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace downloader {
namespace {

const std::string hash_a = "0123456789abcdef0123456789abcdef";

std::string manifest_with_file(const std::string& name) {
    // Built with the JSON library and not by joining text, because names with backslashes must be
    // escaped to reach the parser unchanged.
    nlohmann::json manifest = {{"rev", "r1"}, {"files", {{name, {{"size", 1}, {"hash", hash_a}}}}}};
    return manifest.dump();
}

TEST(ParseHdmapManifest, ReadsRevisionAndFilesIgnoringOtherKeys) {
    // 18446744073709551615 is the largest 64-bit unsigned value and must not be rounded through a
    // double. "twice.bin" appears twice and the later entry wins. An empty hash is accepted, so
    // the parser does not check the form of hashes. "./dot/x..y" has a "." component and dots
    // inside a name, neither of which leaves the folder.
    auto manifest = parse_hdmap_manifest(R"({
        "generated": "2024-05-01",
        "rev": "2024.05-a",
        "files": {
            "map.otbm": {"size": 18446744073709551615, "hash": "0123456789abcdef0123456789abcdef"},
            "tiles/a b.png": {"size": 0, "hash": "d41d8cd98f00b204e9800998ecf8427e", "extra": true},
            "twice.bin": {"size": 1, "hash": "11111111111111111111111111111111"},
            "twice.bin": {"size": 2, "hash": "22222222222222222222222222222222"},
            "./dot/x..y": {"size": 3, "hash": ""}
        }
    })");
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->rev, "2024.05-a");
    FileMap expected{
        {"map.otbm", {18446744073709551615ull, hash_a}},
        {"tiles/a b.png", {0, "d41d8cd98f00b204e9800998ecf8427e"}},
        {"twice.bin", {2, "22222222222222222222222222222222"}},
        {"./dot/x..y", {3, ""}},
    };
    EXPECT_EQ(manifest->files, expected);
}

TEST(ParseHdmapManifest, EmptyFilesIsValid) {
    // An empty rev counts as present; only a missing one is an error.
    auto manifest = parse_hdmap_manifest(R"({"rev":"","files":{}})");
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->rev, "");
    EXPECT_TRUE(manifest->files.empty());
}

// The error is compared as a whole, including the "at ..." part that names the place in the
// document.
struct RejectedCase {
    const char* name;
    std::string text;
    std::string error;
};

TEST(ParseHdmapManifest, RejectsInvalidDocuments) {
    // A repeated "rev" or "files" is refused, unlike a repeated file name, where the last one
    // counts. A size given as text is a wrong type, while -1 is an integer with a wrong value.
    // Between a refused name and a malformed entry the one that comes first in the document is
    // reported, but a missing rev is reported even when a name is refused as well.
    const RejectedCase cases[] = {
        {"missing rev", R"({"files":{}})", "missing field `rev`"},
        {"missing files", R"({"rev":"r1"})", "missing field `files`"},
        {"doubled rev", R"({"rev":"r1","files":{},"rev":"r1"})", "duplicate field `rev`"},
        {"doubled files", R"({"rev":"r1","files":{},"files":{}})", "duplicate field `files`"},
        {"rev as number", R"({"rev":7,"files":{}})", "invalid type: integer `7`, expected a string at rev"},
        {"files as list", R"({"rev":"r1","files":[]})",
         "invalid type: sequence, expected a map of files at files"},
        {"document not an object", R"(["rev"])",
         "invalid type: sequence, expected an HD map manifest object"},
        {"entry without hash", R"({"rev":"r1","files":{"a":{"size":1}}})",
         "missing field `hash` at files.\"a\""},
        {"size as text", R"({"rev":"r1","files":{"a":{"size":"1","hash":""}}})",
         "invalid type: string \"1\", expected u64 at files.\"a\".size"},
        {"negative size", R"({"rev":"r1","files":{"a":{"size":-1,"hash":""}}})",
         "invalid value: integer `-1`, expected u64 at files.\"a\".size"},
        {"entry not an object", R"({"rev":"r1","files":{"a":1}})",
         "invalid type: integer `1`, expected a file entry object at files.\"a\""},
        {"refused name before a bad entry", R"({"rev":"r1","files":{"../x":{"size":1,"hash":""},"a":1}})",
         "file name leaves the HD map folder at files.\"../x\""},
        {"bad entry before a refused name", R"({"rev":"r1","files":{"a":1,"../x":{"size":1,"hash":""}}})",
         "invalid type: integer `1`, expected a file entry object at files.\"a\""},
        {"refused name and no rev", R"({"files":{"../x":{"size":1,"hash":""}}})", "missing field `rev`"},
    };
    for (const auto& c : cases) {
        auto manifest = parse_hdmap_manifest(c.text);
        ASSERT_FALSE(manifest.has_value()) << c.name;
        EXPECT_EQ(manifest.error(), c.error) << c.name;
    }
    // Text after a complete object is refused too. Only the refusal is checked, not its wording.
    EXPECT_FALSE(parse_hdmap_manifest("{\"rev\":\"r1\",\"files\":{}} x").has_value());
}

TEST(ParseHdmapManifest, NamesLeavingTheFolderMakeTheManifestInvalid) {
    // Besides ".." as a component, the rule refuses absolute paths, a leading backslash, drive
    // prefixes with or without a slash, backslashes used as separators, and the empty name.
    // "a/../b" would end up inside and is refused all the same: the component itself is what
    // counts.
    const char* names[] = {"../x",        "a/../b", "a/..", "..",       "/abs/x",
                           "\\server\\x", "C:/x",   "c:x",  "a\\..\\b", ""};
    for (const char* name : names) {
        auto manifest = parse_hdmap_manifest(manifest_with_file(name));
        ASSERT_FALSE(manifest.has_value()) << name;
        // The rest of the text quotes the name, which differs from round to round, so only the
        // start is compared.
        EXPECT_TRUE(manifest.error().starts_with("file name leaves the HD map folder at files."))
            << manifest.error();
    }
    // Near misses that must stay allowed: two dots as part of a longer name, a component of three
    // dots, a leading "./", and a colon after a digit, which is no drive letter.
    for (const char* name : {"a/b/c.bin", "..x", "x..", "a/.../b", "./a", "1:x"}) {
        EXPECT_TRUE(parse_hdmap_manifest(manifest_with_file(name)).has_value()) << name;
    }
}

}  // namespace
}  // namespace downloader
