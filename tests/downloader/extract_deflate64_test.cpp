// The Deflate64 inflater on hand-built streams (length code 285, distance codes 30 and 31) and on 7z output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "downloader/archive/deflate64.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace {

using downloader::Deflate64Inflater;

// Writes a deflate bit stream: fields least significant bit first, Huffman codes most significant bit first.
class BitWriter {
  public:
    // Bits of the value above `count` are silently dropped, so the caller must pass a value that
    // fits. field(6, 3) emits 0, 1, 1.
    void field(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) bit((value >> i) & 1u);
    }
    // The index is unsigned, so it is tested before it is decremented and the body still sees bit
    // 0. code(6, 3) emits 1, 1, 0.
    void code(std::uint32_t value, unsigned length) {
        for (unsigned i = length; i-- > 0;) bit((value >> i) & 1u);
    }
    void align() {
        while (used_ != 0) bit(0);
    }
    void bytes(const std::string& data) {
        align();
        out_ += data;
    }
    // A symbol of the fixed literal/length code.
    void fixed_symbol(unsigned symbol) {
        // Each range has its own code length and first code, so 285 becomes 0xC5 in 8 bits, '!'
        // (33) becomes 0x51 in 8 bits and 257 becomes 1 in 7 bits.
        if (symbol < 144) {
            code(0x30 + symbol, 8);
        } else if (symbol < 256) {
            code(0x190 + symbol - 144, 9);
        } else if (symbol < 280) {
            code(symbol - 256, 7);
        } else {
            code(0xC0 + symbol - 280, 8);
        }
    }
    std::string finish() {
        align();
        return out_;
    }

  private:
    // The value must be 0 or 1. Bits are only ever OR-ed in, so the byte has to be cleared after
    // each flush or old bits would leak into the next one.
    void bit(std::uint32_t value) {
        current_ |= static_cast<char>(value << used_);
        if (++used_ == 8) {
            out_ += current_;
            current_ = 0;
            used_ = 0;
        }
    }
    std::string out_;
    char current_ = 0;
    unsigned used_ = 0;
};

// Feeds `compressed` in pieces of `input_piece` bytes and collects the output in pieces of `output_piece`.
runtime::Result<std::string> inflate(const std::string& compressed, std::size_t input_piece,
                                     std::size_t output_piece) {
    // Captured by reference, so the position survives from one callback call to the next. At the
    // end of the input the count becomes 0, which is how the inflater learns that nothing is left.
    std::size_t offset = 0;
    Deflate64Inflater inflater([&](std::span<std::uint8_t> out) -> runtime::Result<std::size_t> {
        std::size_t count = std::min({out.size(), input_piece, compressed.size() - offset});
        std::copy_n(compressed.data() + offset, count, reinterpret_cast<char*>(out.data()));
        offset += count;
        return count;
    });
    std::string result;
    std::vector<std::uint8_t> buffer(output_piece);
    while (true) {
        auto got = inflater.read(buffer);
        if (!got) return runtime::fail(got.error());
        if (*got == 0) return result;
        result.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

// Appends a copy of `length` bytes from `distance` back, byte by byte as LZ77 defines it.
void copy_back(std::string& text, std::size_t distance, std::size_t length) {
    // The source index moves with the growing text, so a length above the distance repeats bytes
    // this same call appended: distance 1 and length 3 turn "ab" into "abbbb".
    for (std::size_t i = 0; i < length; ++i) text += text[text.size() - distance];
}

TEST(Deflate64Inflater, DecodesLongLengthsAndFarDistances) {
    const std::string prefix = test_support::random_bytes(40000, 7);
    BitWriter writer;
    writer.field(0, 1);  // not final
    writer.field(0, 2);  // stored
    writer.align();
    // A stored block carries its length twice, the second time with all bits inverted: 40000 is
    // followed by 25535.
    writer.field(40000, 16);
    writer.field(40000 ^ 0xFFFF, 16);
    writer.bytes(prefix);
    writer.field(1, 1);  // final
    writer.field(1, 2);  // fixed codes
    // In Deflate64 this symbol takes 16 extra bits, where plain deflate gives it a fixed length of
    // 258.
    writer.fixed_symbol(285);
    writer.field(50000, 16);  // length 3 + 50000, longer than its distance
    writer.code(30, 5);
    // Distance code 30 starts at 32769, so the extra bits hold 7231.
    writer.field(40000 - 32769, 14);
    writer.fixed_symbol(284);
    writer.field(30, 5);  // length 227 + 30
    writer.code(31, 5);
    // The extra bits hold 16383, the largest 14-bit value, which makes this the farthest distance
    // that can be written.
    writer.field(65536 - 49153, 14);  // the whole window back
    // A literal after both matches shows that the decoder consumed exactly the right number of
    // extra bits.
    writer.fixed_symbol('!');
    writer.fixed_symbol(256);
    const std::string compressed = writer.finish();

    std::string expected = prefix;
    // The text is 90003 bytes long after this copy, so the next one starts reading at byte 24467.
    copy_back(expected, 40000, 50003);
    copy_back(expected, 65536, 257);
    expected += '!';

    struct Pieces {
        std::size_t input;
        std::size_t output;
    };
    // One byte at a time interrupts the decoder inside fields and matches, while the last output
    // size exceeds the whole 90261-byte result.
    for (auto pieces : {Pieces{1, 1}, Pieces{3, 1000}, Pieces{1u << 16, 1u << 16}, Pieces{7, 1u << 20}}) {
        SCOPED_TRACE(std::to_string(pieces.input) + "/" + std::to_string(pieces.output));
        auto decoded = inflate(compressed, pieces.input, pieces.output);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_TRUE(*decoded == expected);
    }
}

TEST(Deflate64Inflater, DecodesWhat7zWrites) {
    test_support::TempDir temp;
    const std::string block = test_support::random_bytes(50000, 11);
    std::string text;
    for (int line = 0; line < 20000; ++line)
        text += "line " + std::to_string(line % 977) + " of the client\n";
    // The random blocks hardly shrink and cost about 150000 bytes, while the repeating lines and
    // the run of one letter almost vanish.
    const std::string content = block + text + block + std::string(300000, 'z') + block;
    const std::string compressed = test_support::deflate64_with_7z(temp.path(), content);
    ASSERT_LT(compressed.size(), content.size() / 2);  // the repeats more than 32 KiB back were found
    auto decoded = inflate(compressed, 4096, 8192);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(*decoded == content);
}

TEST(Deflate64Inflater, RejectsDamagedStreams) {
    // The match would start one byte before the output does.
    BitWriter too_far;
    too_far.field(1, 1);
    too_far.field(1, 2);
    too_far.fixed_symbol('a');
    too_far.fixed_symbol(257);
    too_far.code(1, 5);  // distance 2 with one byte written
    too_far.fixed_symbol(256);

    BitWriter bad_type;
    bad_type.field(1, 1);
    bad_type.field(3, 2);

    // The second length should be 65525 for a length of 10. No data follows, so the expected
    // message also shows that the check comes before the data is read.
    BitWriter bad_stored;
    bad_stored.field(1, 1);
    bad_stored.field(0, 2);
    bad_stored.align();
    bad_stored.field(10, 16);
    bad_stored.field(10, 16);

    BitWriter cut;
    cut.field(1, 1);
    cut.field(1, 2);
    // Three header bits and ten 8-bit codes make 83 bits, so finish() adds five zero bits. That is
    // too few to be read as the 7-bit end-of-block code of zeros.
    for (char c : std::string("unfinished")) cut.fixed_symbol(static_cast<unsigned char>(c));

    struct Case {
        const char* name;
        std::string compressed;
        const char* error;
    };
    const Case cases[] = {
        {"distance before the start", too_far.finish(), "too far back"},
        {"block type 3", bad_type.finish(), "invalid block type"},
        {"stored length check", bad_stored.finish(), "stored block length"},
        {"no end of block", cut.finish(), "ends early"},
        {"empty input", "", "ends early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = inflate(c.compressed, 1u << 16, 1u << 16);
        ASSERT_FALSE(decoded);
        EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
    }
}

}  // namespace
