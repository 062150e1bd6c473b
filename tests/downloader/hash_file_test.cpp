// Digests of whole files and of data fed in pieces.
#include "downloader/inventory/hash_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "downloader/inventory/background_md5.h"
#include "downloader/inventory/md5.h"
#include "temp_dir.h"

namespace downloader {
namespace {

using test_support::TempDir;
using test_support::write_file;

// Digest or "error: " + description, so that failures print readably.
std::string outcome(const runtime::Result<std::string>& digest) {
    // An MD5 text is 32 hexadecimal digits, so an error text can never pass for an expected
    // digest.
    return digest ? *digest : "error: " + digest.error();
}

struct Vector {
    std::string content;
    std::string md5;
};

// The test suite of RFC 1321, appendix A.5.
const Vector rfc1321_vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(HashFile, DigestsOfTheRfc1321TestSuite) {
    TempDir dir;
    for (const Vector& vector : rfc1321_vectors) {
        SCOPED_TRACE(vector.content);
        // The same path is written again for each vector, so each round also checks that nothing
        // of the longer or shorter file before it is left. The first vector is an empty file.
        write_file(dir / "file", vector.content);
        EXPECT_EQ(outcome(hash_file(dir / "file")), vector.md5);
    }
}

TEST(HashFile, FileLongerThanTheReadBufferIsDigestedWhole) {
    // 3 MiB of "a": several buffer refills and a short last read.
    TempDir dir;
    write_file(dir / "big", std::string(3 * 1024 * 1024 + 7, 'a'));
    // The reference gets the same bytes in one call, so a difference points to the reading of the
    // file, not to the algorithm. The published digest below does not depend on Md5 being right.
    Md5 reference;
    reference.update(std::string(3 * 1024 * 1024 + 7, 'a'));
    const std::string expected = reference.finish();

    EXPECT_EQ(outcome(hash_file(dir / "big")), expected);
    // 1,000,000 times "a" is the classic long MD5 vector.
    write_file(dir / "million", std::string(1'000'000, 'a'));
    EXPECT_EQ(outcome(hash_file(dir / "million")), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(HashFile, UnreadablePathFailsWithTheSystemDescription) {
    TempDir dir;
    EXPECT_EQ(outcome(hash_file(dir / "missing")), "error: No such file or directory");
    // The path exists here. On Linux a directory can be opened for reading and only the read
    // fails, with EISDIR.
    EXPECT_EQ(outcome(hash_file(dir.path())), "error: Is a directory");
}

TEST(Md5, PiecesGiveTheDigestOfTheWholeAndTheObjectStartsAfresh) {
    Md5 md5;
    md5.update("message ");
    // An empty piece between two others must change nothing.
    md5.update("");
    md5.update("digest");
    EXPECT_EQ(md5.finish(), "f96b697d7cb7938d525a2f31aaf161d0");
    // No reset is called: finish leaves the object ready, otherwise this would be the digest of
    // "message digestabc".
    md5.update("abc");
    EXPECT_EQ(md5.finish(), "900150983cd24fb0d6963f7d28e17f72");
}

// Lengths around the 1 MiB hand-over block, fed in pieces that do and do not divide it.
TEST(BackgroundMd5, AnyPiecesGiveTheDigestOfTheWhole) {
    constexpr std::size_t block = std::size_t{1} << 20;
    const std::size_t lengths[] = {0, 1, block - 1, block, block + 1, 3 * block + 7};
    // 16387 does not divide the block, so pieces straddle its end; 5 MiB is more than any length,
    // so everything comes in one call.
    const std::size_t pieces[] = {1, 4096, 16384 + 3, block, 5 * block};
    std::string content(3 * block + 7, '\0');
    // The i / 7 term keeps the bytes from repeating every 256: byte 0 is 0 but byte 256 is 36. The
    // second block also starts with 36, so blocks digested in the wrong order change the result.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);

    for (std::size_t length : lengths) {
        Md5 reference;
        reference.update(std::string_view(content).substr(0, length));
        const std::string expected = reference.finish();
        for (std::size_t piece : pieces) {
            if (piece == 1 && length > block + 1) continue;  // a byte at a time proves nothing more there
            BackgroundMd5 digest;
            // For length 0 the loop does not run, and finish is called on an object that was never
            // fed. The last piece is clipped: with block + 1 bytes in pieces of 4096 it is a
            // single byte.
            for (std::size_t at = 0; at < length; at += piece) {
                digest.update(std::string_view(content).substr(at, std::min(piece, length - at)));
            }
            EXPECT_EQ(digest.finish(), expected) << length << " bytes in pieces of " << piece;
        }
    }
    BackgroundMd5 million;
    // Each string is a temporary that is gone once update returns, so the digest cannot rely on
    // the caller's memory afterwards.
    for (int i = 0; i < 1000; ++i) million.update(std::string(1000, 'a'));
    EXPECT_EQ(million.finish(), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(BackgroundMd5, DroppedUnfinishedWithoutHanging) {
    BackgroundMd5 digest;
    // Two full blocks and five bytes over, then the destructor runs without finish. The test
    // passes by coming to an end.
    digest.update(std::string((std::size_t{1} << 20) * 2 + 5, 'x'));
}

}  // namespace
}  // namespace downloader
