// The single pass over plain manifest texts: it takes what publishers write, and whatever it answers the tree
// reader answers too.
#include "downloader/manifest/plain_manifest_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace downloader {
namespace {

// Runs manifest texts through two readers and compares the results, with parse_manifest_strictly
// as the reference. The first test calls read_plain_manifest directly, to show which texts the
// single pass takes and which it declines by returning nothing. The second goes through
// parse_manifest, where success, value and error text must all match the reference. The constants
// below are joined into one another when the program starts, so each has to stay after those it
// uses.
const std::string md5 = "0123456789abcdef0123456789abcdef";
const std::string sha = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string archive = R"("archive":{"name":"client.zip","size":100,"hash":")" + md5 + "\"}";

// The second argument is a whole member, key included, so a test can replace it entirely. With
// "{}" alone the result is a complete manifest of version 7 with no files and the default archive.
std::string with_files(const std::string& files, const std::string& archive_member = archive) {
    return R"({"version":7,"files":)" + files + "," + archive_member + "}";
}

// Takes just the object and adds the "archive" key itself, for texts whose edge lies inside the
// archive.
std::string with_archive(const std::string& archive_object) {
    return with_files("{}", R"("archive":)" + archive_object);
}

// Signed and indented, with a chunk index, as the publisher writes it.
const std::string published = R"({
  "version": 12,
  "files": {
    "data/a.dat": {
      "size": 2048,
      "hash": ")" + md5 + R"(",
      "sha256": ")" + sha + R"("
    },
    "Orvik.app/Contents/Resources/data/hdmap/x.png": {
      "size": 0,
      "hash": ")" + md5 + R"(",
      "sha256": ")" + sha + R"("
    }
  },
  "archive": {
    "name": "client-12.zip",
    "size": 18446744073709551615,
    "hash": ")" + md5 + R"(",
    "sha256": ")" + sha + R"(",
    "chunk_index": {
      "name": "client-12.chunks",
      "size": 10,
      "hash": ")" + md5 + R"(",
      "sha256": ")" + sha + R"("
    }
  }
}
)";

TEST(PlainManifestReader, TakesWhatPublishersWrite) {
    // The second and third texts both hold an accented letter in a path, once as an escape and
    // once as its two UTF-8 bytes. Only the escape contains a backslash, which is what the loop
    // goes by.
    const std::vector<std::string> texts = {
        published,
        with_files(R"({"a":{"size":1,"hash":"h"},"b/\u00e9.txt":{"size":0,"hash":"h"}})"),
        with_files(R"({"caf)"
                   "\xc3\xa9"
                   R"(":{"size":1,"hash":"h"}})"),
        with_files("{}"),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto plain = read_plain_manifest(text);
        // An escaped name is left to the tree reader; the others take the single pass.
        if (text.find('\\') != std::string::npos) {
            // Declining is the expected answer here and says nothing about whether the text is
            // valid.
            EXPECT_FALSE(plain);
            continue;
        }
        ASSERT_TRUE(plain);
        auto strict = parse_manifest_strictly(text);
        ASSERT_TRUE(strict) << strict.error();
        // Compares the whole manifest, so a field that one reader fills and the other leaves out
        // shows up as well.
        EXPECT_EQ(*plain, *strict);
    }
    auto manifest = read_plain_manifest(published);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, 12u);
    EXPECT_EQ(manifest->files.size(), 2u);
    EXPECT_EQ(manifest->files.at("data/a.dat"), (ManifestEntry{2048, md5, sha}));
    // This is 2^64 - 1, the largest size 64 bits hold. A double cannot represent it and would
    // round it to 2^64, so the digits have to be read as an integer.
    EXPECT_EQ(manifest->archive.size, 18446744073709551615ull);
    ASSERT_TRUE(manifest->chunk_index);
    EXPECT_EQ(manifest->chunk_index->name, "client-12.chunks");
}

// Texts at the edges of the plain form, valid and not: the answer is the tree reader's, error text included.
TEST(PlainManifestReader, AnswersAsTheTreeReaderAtTheEdges) {
    // No text has its expected answer beside it, as the strict reader supplies it; a new edge
    // needs only its text. Several sit one step past a limit: 18446744073709551616 is 2^64,
    // 4294967296 is 2^32, and 400 nines exceed the largest double, about 1.8e308. The text cut to
    // 30 characters ends inside the key "archive", after "archi.
    const std::vector<std::string> texts = {
        // Numbers.
        with_files(R"({"a":{"size":18446744073709551616,"hash":"h"}})"),
        with_files(R"({"a":{"size":-0,"hash":"h"}})"),
        with_files(R"({"a":{"size":1.0,"hash":"h"}})"),
        with_files(R"({"a":{"size":1e2,"hash":"h"}})"),
        with_files(R"({"a":{"size":01,"hash":"h"}})"),
        with_files(R"({"a":{"size":-1,"hash":"h"}})"),
        R"({"version":4294967296,"files":{},)" + archive + "}",
        R"({"version":"7","files":{},)" + archive + "}",
        // Keys missing, doubled, of the wrong type; doubled paths and unknown keys.
        with_files(R"({"a":{"size":1,"size":1,"hash":"h"}})"),
        with_files(R"({"a":{"size":1}})"),
        with_files(R"({"a":{"size":1,"hash":5}})"),
        with_files(R"({"a":{"size":1,"hash":"h","sha256":"x","sha256":"y"}})"),
        with_files(R"({"a":{"size":1,"hash":"h","sha256":7}})"),
        with_files(R"({"a":{"size":1,"hash":"old"},"a":{"size":2,"hash":"new"}})"),
        with_files(R"({"a":[]})"),
        with_files(R"({"a":{"size":1,"hash":"h","x":[1,-2.5e+3,true,false,null,{"y":[]}]}})"),
        with_files(R"({"a":{"size":1,"hash":"h","x":tru}})"),
        // Numbers of unknown keys that overflow a double fail the document.
        with_files(R"({"a":{"size":1,"hash":"h","x":1e999}})"),
        with_files(R"({"a":{"size":1,"hash":"h","x":-1e999}})"),
        with_files(R"({"a":{"size":1,"hash":"h","x":[1e-999,1E2]}})"),
        with_files(R"({"a":{"size":1,"hash":"h","x":)" + std::string(400, '9') + "}}"),
        with_files(R"({"a":{"size":1,"hash":"h","x":-)" + std::string(400, '9') + ".5}}"),
        with_files(R"({"a":{"size":1,"hash":"h","x":[123456789012345678901,-0.5,12.25]}})"),
        with_files(R"({"a":{"size":1,"hash":"h","x":[1,]}})"),
        R"({"version":7,"files":{},"files":{},)" + archive + "}",
        R"({"version":7,"version":7,"files":{},)" + archive + "}",
        R"({"version":7,"files":{}})",
        R"({"files":{},"version":7,)" + archive + R"(,"extra":{"files":1}})",
        // The chunk index, which a launcher that cannot read it passes over.
        with_archive(
            R"({"name":"c.zip","size":1,"hash":"h","chunk_index":{"name":"i","size":1,"hash":"h"}})"),
        with_archive(R"({"name":"c.zip","size":1,"hash":"h","chunk_index":{"name":"i","hash":"h"}})"),
        with_archive(
            R"({"name":"c.zip","size":1,"hash":"h","chunk_index":{"name":"i","size":1.5,"hash":"h"}})"),
        with_archive(R"({"name":"c.zip","size":1,"hash":"h","chunk_index":"i"})"),
        with_archive(R"({"name":"c.zip","size":1,"hash":"h","chunk_index":{},"chunk_index":{}})"),
        with_archive(R"({"name":"c.zip","size":1,"hash":"h","chunk_index":{"name":"i","size":1,"hash":"h"},)"
                     R"("chunk_index":{"name":"i","size":1,"hash":"h"}})"),
        with_archive(R"({"size":1,"hash":"h"})"),
        // Strings, bytes and the text around the document.
        with_files("{\"a\\u0062\":{\"size\":1,\"hash\":\"h\"}}"),
        with_files("{\"a\xff\":{\"size\":1,\"hash\":\"h\"}}"),
        with_files("{\"a\xed\xa0\x80\":{\"size\":1,\"hash\":\"h\"}}"),
        with_files("{\"a\tb\":{\"size\":1,\"hash\":\"h\"}}"),
        with_files("{\"a\x7f\":{\"size\":1,\"hash\":\"h\"}}"),
        "\xef\xbb\xbf" + with_files("{}"),
        " \n\t\r" + with_files("{}") + " \n",
        with_files("{}") + " x",
        with_files("{}") + std::string(1, '\0'),
        with_files("{}").substr(0, 30),
        "[" + with_files("{}") + "]",
        "",
        // Deep values of unknown keys.
        with_files(R"({"a":{"size":1,"hash":"h","x":)" + std::string(40, '[') + std::string(40, ']') + "}}"),
        with_files(R"({"a":{"size":1,"hash":"h","x":)" + std::string(70, '[') + std::string(70, ']') + "}}"),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto answer = parse_manifest(text);
        auto strict = parse_manifest_strictly(text);
        // The message names the error of whichever reader failed. Calling error() on the side that
        // succeeded would be invalid, but the streamed part is evaluated only when the assertion
        // fails, and then exactly one side holds an error.
        ASSERT_EQ(answer.has_value(), strict.has_value()) << (answer ? strict.error() : answer.error());
        if (answer) {
            EXPECT_EQ(*answer, *strict);
        } else {
            // The wording counts as part of the answer, so a text must give the same message
            // whichever way it was read.
            EXPECT_EQ(answer.error(), strict.error());
        }
    }
}

}  // namespace
}  // namespace downloader
