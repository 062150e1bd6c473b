// A signed manifest's bytes held packed through a run read back exactly; a damaged frame is refused.
#include "downloader/manifest/packed_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace downloader {
namespace {

std::shared_ptr<const SignedSource> source_of(std::string document) {
    return std::make_shared<const SignedSource>(
        SignedSource{std::move(document), "untrusted comment: x\nsig\n"});
}

std::string large_document() {
    std::string document = "{\"version\":3,\"files\":{";
    for (int i = 0; i < 5000; ++i)
        document += "\"d" + std::to_string(i / 40) + "/f" + std::to_string(i) +
                    ".bin\":{\"size\":2048,\"hash\":\"" + std::to_string(i * 7919) + "\"},";
    return document + "}}";
}

TEST(PackedSource, ReadsBackTheExactBytes) {
    const std::vector<std::string> documents = {"{}", std::string("a\0b\xff", 4), large_document()};
    for (const std::string& document : documents) {
        SCOPED_TRACE(document.size());
        const auto packed = pack_signed_source(source_of(document));
        ASSERT_NE(packed, nullptr);
        EXPECT_TRUE(packed->document.empty());
        EXPECT_FALSE(packed->packed_document.empty());
        EXPECT_EQ(packed->signature, "untrusted comment: x\nsig\n");
        std::string unpacked;
        const auto read = signed_document(*packed, unpacked);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, document);
        // Packing again keeps the one copy.
        EXPECT_EQ(pack_signed_source(packed), packed);
    }
    EXPECT_LT(pack_signed_source(source_of(large_document()))->packed_document.size(),
              large_document().size() / 4);
}

TEST(PackedSource, AnUnpackedSourceReadsAsItIs) {
    const auto plain = source_of("{\"version\":1}");
    std::string unpacked;
    const auto read = signed_document(*plain, unpacked);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "{\"version\":1}");
    EXPECT_EQ(read->data(), plain->document.data());  // no copy of a large document
    EXPECT_TRUE(unpacked.empty());
    EXPECT_EQ(pack_signed_source(nullptr), nullptr);
}

TEST(PackedSource, ADamagedFrameIsRefused) {
    const auto packed = pack_signed_source(source_of(large_document()));
    for (std::size_t keep : {std::size_t{0}, std::size_t{3}, packed->packed_document.size() / 2}) {
        SCOPED_TRACE(keep);
        SignedSource damaged = *packed;
        damaged.packed_document.resize(keep == 0 ? 1 : keep);
        if (keep == 0) damaged.packed_document[0] = 'x';
        std::string unpacked;
        const auto read = signed_document(damaged, unpacked);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "the kept manifest cannot be unpacked");
    }
}

}  // namespace
}  // namespace downloader
