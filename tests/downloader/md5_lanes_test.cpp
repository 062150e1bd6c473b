// The two-lane MD5 against RFC 1321's own examples and OpenSSL's MD5, however the bytes are split between
// calls and however the two lanes' lengths and pending bytes line up.
#include "downloader/inventory/md5_lanes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloader/inventory/md5.h"
#include "zip_fixture.h"

namespace downloader {
namespace {

std::string reference_md5(std::string_view bytes) {
    Md5 md5;
    md5.update(bytes);
    return md5.finish();
}

TEST(Md5Lane, GivesTheDigestsOfRfc1321) {
    const std::vector<std::pair<std::string, std::string>> examples{
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    Md5Lane lane;
    for (const auto& [text, digest] : examples) {
        lane.update(text);
        // finish() starts the lane afresh for the next example.
        EXPECT_EQ(lane.finish(), digest) << text;
    }
}

TEST(Md5Lane, AnySplitAndPairingGivesEachStreamsOwnDigest) {
    // Lengths around the block and padding edges (55/56/64 bytes) and a long stream.
    const std::vector<std::size_t> lengths{
        0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, (1u << 20) + 17};
    // Piece sizes: bytes handed over in pieces of this size, both lanes at once where both have bytes left.
    const std::vector<std::size_t> pieces{1, 7, 64, 100, 4096, std::size_t{1} << 21};
    for (const std::size_t first_length : lengths) {
        for (const std::size_t second_length : {std::size_t{0}, std::size_t{63}, std::size_t{777'777}}) {
            const std::string first = test_support::random_bytes(first_length, 1);
            const std::string second = test_support::random_bytes(second_length, 2);
            for (const std::size_t piece : pieces) {
                Md5Lane a;
                Md5Lane b;
                std::string_view a_rest = first;
                std::string_view b_rest = second;
                // A few bytes fed alone first, so the lanes start out of step with pending bytes.
                a.update(a_rest.substr(0, std::min<std::size_t>(a_rest.size(), 3)));
                a_rest.remove_prefix(std::min<std::size_t>(a_rest.size(), 3));
                while (!a_rest.empty() || !b_rest.empty()) {
                    std::string_view a_piece = a_rest.substr(0, piece);
                    std::string_view b_piece = b_rest.substr(0, piece + 5);
                    const std::size_t a_size = a_piece.size();
                    const std::size_t b_size = b_piece.size();
                    update_together(a, a_piece, b, b_piece);
                    EXPECT_TRUE(a_piece.empty() || b_piece.empty());
                    a_rest.remove_prefix(a_size - a_piece.size());
                    b_rest.remove_prefix(b_size - b_piece.size());
                    if (b_rest.empty()) {
                        a.update(a_rest);
                        a_rest = {};
                    }
                    if (a_rest.empty()) {
                        b.update(b_rest);
                        b_rest = {};
                    }
                }
                SCOPED_TRACE(::testing::Message()
                             << first_length << " + " << second_length << " in " << piece);
                EXPECT_EQ(a.finish(), reference_md5(first));
                EXPECT_EQ(b.finish(), reference_md5(second));
            }
        }
    }
}

}  // namespace
}  // namespace downloader
