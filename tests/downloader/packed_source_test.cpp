// A signed manifest's bytes held packed through a run read back exactly, a piece at a time; a damaged frame
// is refused.
#include "downloader/manifest/packed_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace downloader {
namespace {

// Packs documents built in memory and reads them back through each_document_piece, checking bytes,
// signature, packed size and number of pieces. source_of wraps a text with a fixed signature,
// pack_signed_source turns that into the packed form, and joined_pieces collects what the reader
// hands over or reports that it failed. Sources are shared pointers to const, so the test that
// needs a broken frame edits a copy of its own.
std::shared_ptr<const SignedSource> source_of(std::string document) {
    return std::make_shared<const SignedSource>(
        SignedSource{std::move(document), "untrusted comment: x\nsig\n"});
}

// The pieces `source` hands over, joined; nothing when it fails.
std::optional<std::string> joined_pieces(const SignedSource& source, std::size_t* pieces = nullptr) {
    std::string joined;
    std::size_t count = 0;
    const bool complete = each_document_piece(source, [&](std::string_view piece) {
        joined.append(piece);
        ++count;
        return true;
    });
    // The count is set on failure too, before the early return.
    if (pieces) *pieces = count;
    if (!complete) return std::nullopt;
    return joined;
}

std::string large_document() {
    std::string document = "{\"version\":3,\"files\":{";
    // Names and hashes differ while the rest repeats, so the text packs well: entry 41 is
    // "d1/f41.bin" with hash 324679.
    for (int i = 0; i < 5000; ++i)
        document += "\"d" + std::to_string(i / 40) + "/f" + std::to_string(i) +
                    ".bin\":{\"size\":2048,\"hash\":\"" + std::to_string(i * 7919) + "\"},";
    return document + "}}";
}

TEST(PackedSource, ReadsBackTheExactBytes) {
    // The explicit length 4 keeps the NUL and what follows it; built from the literal alone, the
    // string would end after "a".
    const std::vector<std::string> documents = {"{}", std::string("a\0b\xff", 4), large_document()};
    for (const std::string& document : documents) {
        SCOPED_TRACE(document.size());
        const auto packed = pack_signed_source(source_of(document));
        ASSERT_NE(packed, nullptr);
        EXPECT_TRUE(packed->document.empty());
        EXPECT_FALSE(packed->packed_document.empty());
        EXPECT_EQ(packed->signature, "untrusted comment: x\nsig\n");
        const auto read = joined_pieces(*packed);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, document);
        // Packing again keeps the one copy.
        EXPECT_EQ(pack_signed_source(packed), packed);
    }
    EXPECT_LT(pack_signed_source(source_of(large_document()))->packed_document.size(),
              large_document().size() / 4);
}

TEST(PackedSource, AnUnpackedSourceReadsAsItIs) {
    const auto plain = source_of("{\"version\":1}");
    const char* handed = nullptr;
    EXPECT_TRUE(each_document_piece(*plain, [&](std::string_view piece) {
        handed = piece.data();
        return true;
    }));
    EXPECT_EQ(handed, plain->document.data());  // the document itself, no copy
    // A sink that refuses stops the pieces.
    const auto packed = pack_signed_source(source_of(std::string(5 << 20, 'x') + large_document()));
    std::size_t pieces = 0;
    // The sink takes the first piece (1 < 2) and refuses the second (2 < 2 is false), so a count
    // of exactly 2 shows that nothing was handed over after the refusal.
    EXPECT_FALSE(each_document_piece(*packed, [&](std::string_view) { return ++pieces < 2; }));
    EXPECT_EQ(pieces, 2u);
    EXPECT_TRUE(joined_pieces(*packed, &pieces));
    EXPECT_GT(pieces, 2u);  // unpacked a step at a time
    EXPECT_EQ(pack_signed_source(nullptr), nullptr);
}

TEST(PackedSource, ADamagedFrameIsRefused) {
    const auto packed = pack_signed_source(source_of(large_document()));
    for (std::size_t keep : {std::size_t{0}, std::size_t{3}, packed->packed_document.size() / 2}) {
        SCOPED_TRACE(keep);
        // Each round damages a fresh copy: one wrong byte, then the first three bytes, then the
        // first half of the frame.
        SignedSource damaged = *packed;
        damaged.packed_document.resize(keep == 0 ? 1 : keep);
        if (keep == 0) damaged.packed_document[0] = 'x';
        EXPECT_FALSE(joined_pieces(damaged));
    }
}

}  // namespace
}  // namespace downloader
