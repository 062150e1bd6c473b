// Manifest documents written from their records: published bytes as an ordered JSON tree dumps them, and read
// back to the same records.
#include "downloader/manifest/manifest_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace downloader {
namespace {

using Json = nlohmann::ordered_json;

const std::string md5_a = "0123456789abcdef0123456789abcdef";
const std::string md5_b = "fedcba9876543210fedcba9876543210";
// Parentheses matter: braces would make a string of two characters. 64 is the length of a SHA-256
// in hex.
const std::string sha_a(64, 'a');

Manifest sample() {
    Manifest manifest;
    manifest.version = 12;
    // Names with quotes, a backslash, a tab and UTF-8 bytes exercise the escaping;
    // 18446744073709551615 is the largest 64-bit size, and z/last.bin has no SHA-256.
    manifest.files = {
        {"z/last.bin", {0, md5_b, ""}},
        {"a \"quoted\"\\name\t.txt", {18446744073709551615ull, md5_a, sha_a}},
        {"caf\xc3\xa9/data.dat", {2048, md5_b, sha_a}},
    };
    manifest.archive = {"client.zip", 4294967296ull, md5_a, std::string(64, 'b')};
    return manifest;
}

TEST(ManifestText, PublishedLayoutMatchesTheDumpOfTheSameDocument) {
    const Manifest manifest = sample();
    Json files = Json::object();
    // The ordered JSON object keeps insertion order, so the paths are given here already sorted by
    // bytes, to match the sorted layout.
    for (const char* path : {"a \"quoted\"\\name\t.txt", "caf\xc3\xa9/data.dat", "z/last.bin"}) {
        const ManifestEntry& entry = manifest.files.at(path);
        Json json = {{"size", entry.size}, {"hash", entry.hash}};
        // An empty SHA-256 is left out of the document altogether, not written as an empty string.
        if (!entry.sha256.empty()) json["sha256"] = entry.sha256;
        files[path] = json;
    }
    const Json document = {{"version", manifest.version},
                           {"files", files},
                           {"archive",
                            {{"name", manifest.archive.name},
                             {"size", manifest.archive.size},
                             {"hash", manifest.archive.hash},
                             {"sha256", manifest.archive.sha256}}}};
    EXPECT_EQ(manifest_text(manifest, {.indent = 2, .sha256 = true, .sorted = true}), document.dump(2));
}

TEST(ManifestText, ReadsBackAsTheSameRecords) {
    Manifest manifest = sample();
    for (bool sorted : {false, true}) {
        auto with_sha256 = parse_manifest(manifest_text(manifest, {.sha256 = true, .sorted = sorted}));
        ASSERT_TRUE(with_sha256) << with_sha256.error();
        EXPECT_EQ(*with_sha256, manifest);
    }
    auto without = parse_manifest(manifest_text(manifest, {}));
    ASSERT_TRUE(without) << without.error();
    // The default layout writes no SHA-256, so the records read back have none for the files or
    // the archive.
    for (auto& [path, entry] : manifest.files) entry.sha256.clear();
    manifest.archive.sha256.clear();
    EXPECT_EQ(*without, manifest);
}

TEST(ManifestText, NothingForANameThatIsNotUtf8) {
    Manifest manifest = sample();
    manifest.files["bad\xff"] = {1, md5_a, ""};
    EXPECT_EQ(manifest_text(manifest, {}), "");
    manifest = sample();
    // C0 AF is an overlong form of the slash, which UTF-8 forbids. One bad name, in the files or
    // the archive, empties the whole text.
    manifest.archive.name = "\xc0\xaf.zip";
    EXPECT_EQ(manifest_text(manifest, {.indent = 2}), "");
}

// Handed over in pieces, the text is the same bytes; a sink that stops is given nothing more, and a name that
// is not UTF-8 is reported once everything was written.
TEST(ManifestText, PiecesMakeTheSameText) {
    Manifest manifest = sample();
    // Each added file has a 32-character digest, so the text passes 1600 bytes and must arrive in
    // more than 10 pieces of about 100.
    for (int i = 0; i < 50; ++i)
        manifest.files["data/f" + std::to_string(i)] = {std::uint64_t(i), md5_a, sha_a};
    for (const ManifestLayout layout :
         {ManifestLayout{}, ManifestLayout{.indent = 2, .sha256 = true, .sorted = true}}) {
        // From a piece limit of one byte to one larger than the whole text.
        for (std::size_t piece_bytes : {1, 100, 1 << 20}) {
            std::string joined;
            std::size_t pieces = 0;
            auto outcome = write_manifest_text(
                manifest, layout,
                [&](std::string_view piece) {
                    EXPECT_FALSE(piece.empty());
                    joined += piece;
                    ++pieces;
                    return true;
                },
                piece_bytes);
            EXPECT_EQ(outcome, TextOutcome::complete);
            EXPECT_EQ(joined, manifest_text(manifest, layout));
            if (piece_bytes == 100) {
                EXPECT_GT(pieces, 10u);
            }
        }
    }
    // The sink accepts two pieces and refuses the third, so a count of exactly 3 shows that
    // nothing came after the refusal.
    std::size_t pieces = 0;
    auto stopped = write_manifest_text(
        manifest, {}, [&](std::string_view) { return ++pieces < 3; }, 100);
    EXPECT_EQ(stopped, TextOutcome::stopped);
    EXPECT_EQ(pieces, 3u);
    manifest.files["bad\xff"] = {1, md5_a, ""};
    // The sink refuses nothing, so the outcome comes from the bad name alone.
    EXPECT_EQ(write_manifest_text(
                  manifest, {}, [](std::string_view) { return true; }, 100),
              TextOutcome::not_utf8);
}

}  // namespace
}  // namespace downloader
