// The request-path rule, content types, and the asset table built from the page.
#include "shell/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>

namespace {

// Compresses text for the tests. The size variable goes in as the room available and comes out as
// the bytes written, to which the buffer is then cut.
std::vector<unsigned char> brotli(const std::string& text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

}  // namespace

TEST(AssetTableTest, RequestPathsResolveByTheLookupRule) {
    // The entries carry no data, since the lookup is decided by the path alone.
    const shell::EmbeddedAsset table[] = {
        {"/index.html", {}, 0},    {"/settings.html", {}, 0}, {"/docs/index.html", {}, 0},
        {"/assets/app.js", {}, 0}, {"/about", {}, 0},
    };
    // The exact path is tried first, then the path with ".html", then the index page below it, and
    // last the document. So "/assets/missing.js" yields "/index.html", not a failure.
    const std::pair<const char*, const char*> cases[] = {
        {"/assets/app.js", "/assets/app.js"},  // exact key
        {"/settings", "/settings.html"},       // path + ".html"
        {"/docs", "/docs/index.html"},         // path + "/index.html"
        {"/docs/", "/docs/index.html"},
        {"/about", "/about"},         // exact wins over ".html"
        {"/nowhere", "/index.html"},  // not a key: the document
        {"/assets/missing.js", "/index.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/settings?tab=1#x", "/settings.html"},  // query and fragment ignored
    };
    for (const auto& [request, expected] : cases) {
        const auto* asset = shell::resolve_asset(table, request);
        ASSERT_NE(asset, nullptr) << request;
        EXPECT_EQ(asset->path, expected) << request;
    }
    // With no "/index.html" in the table the last fallback has nothing to return, and the result
    // is null.
    const shell::EmbeddedAsset no_document[] = {{"/a.js", {}, 0}};
    EXPECT_EQ(shell::resolve_asset(no_document, "/b"), nullptr);
}

TEST(AssetTableTest, ContentTypesByExtension) {
    // The extension is compared without regard to case, and only within the last path segment: the
    // dot in "/dir.v2/file" belongs to a folder, so the general type applies.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-x.js", "text/javascript"},
        {"/assets/logo-x.svg", "image/svg+xml"},
        {"/assets/bg.JPG", "image/jpeg"},
        {"/a.woff2", "font/woff2"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(shell::content_type_for(path), type) << path;
}

TEST(AssetTableTest, DecompressionChecksDataAndSize) {
    // The text is 1031 bytes long, and its long run of one letter makes it shrink well when
    // packed.
    std::string text = "<!doctype html><title>x</title>" + std::string(1000, 'a');
    auto packed = brotli(text);
    shell::EmbeddedAsset asset{"/index.html", packed, text.size()};
    auto bytes = shell::decompress_asset(asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, text);

    // The packed data is intact, but the stated size is 1030, one less than the text. A size that
    // does not match fails the call.
    shell::EmbeddedAsset wrong_size{"/index.html", packed, text.size() - 1};
    EXPECT_FALSE(shell::decompress_asset(wrong_size));
    // Half of a valid stream: decoding cannot finish, and the error names the asset by its path.
    std::vector<unsigned char> garbage(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    shell::EmbeddedAsset broken{"/index.html", garbage, text.size()};
    auto failed = shell::decompress_asset(broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Corrupt embedded asset /index.html");
}

// The generated table holds the page build: the document and every file it references.
TEST(AssetTableTest, EmbeddedTableServesThePageAndItsReferences) {
    auto table = shell::embedded_assets();
    const auto* index = shell::resolve_asset(table, "/");
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(index->path, "/index.html");
    auto document = shell::decompress_asset(*index);
    ASSERT_TRUE(document) << document.error();
    // The first group captures the asset path without the attribute name and the quotes.
    std::regex reference(R"((?:src|href)=\"(/assets/[^\"]+)\")");
    int references = 0;
    // The matches point into the decompressed document, which therefore has to stay alive through
    // the loop.
    for (std::sregex_iterator it(document->begin(), document->end(), reference), end; it != end; ++it) {
        auto path = (*it)[1].str();
        const auto* asset = shell::resolve_asset(table, path);
        ASSERT_NE(asset, nullptr);
        // A non-null result proves little, because an unknown path resolves to the document.
        // Comparing the path shows that the file itself was found.
        EXPECT_EQ(asset->path, path) << "the document refers to a file the table lacks";
        EXPECT_TRUE(shell::decompress_asset(*asset)) << path;
        ++references;
    }
    // Without this check the test would pass with nothing examined if the pattern matched no
    // reference.
    EXPECT_GE(references, 1);
}
