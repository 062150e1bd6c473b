// Keys of files below a folder: relative, "/" separated, lossless for UTF-8 and lossy for anything else.
#include "downloader/relative_path.h"

#include <gtest/gtest.h>

namespace downloader {
namespace {

struct KeyCase {
    std::string bytes;
    std::string key;
};

class PathKey : public testing::TestWithParam<KeyCase> {};

TEST_P(PathKey, ConvertsBytesToKey) { EXPECT_EQ(path_key(GetParam().bytes), GetParam().key); }

const std::string fffd = "\xEF\xBF\xBD";

// Each maximal invalid subpart becomes one U+FFFD, as in the WHATWG decoder and Unicode's recommended practice.
INSTANTIATE_TEST_SUITE_P(Cases, PathKey,
    testing::Values(
        KeyCase{"bin/app.dat", "bin/app.dat"},
        KeyCase{"dir\\sub\\file.txt", "dir/sub/file.txt"},
        KeyCase{"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x8E\xAE", "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x8E\xAE"},
        KeyCase{"a\xFF" "b", "a" + fffd + "b"},
        KeyCase{"\x80\x80", fffd + fffd},
        KeyCase{"\xC0\xAF", fffd + fffd},                     // overlong lead bytes are never valid
        KeyCase{"\xE2\x82" "x", fffd + "x"},                  // truncated three-byte sequence: one replacement
        KeyCase{"\xE2\x82", fffd},                            // truncated at the end
        KeyCase{"\xE0\x80\x80", fffd + fffd + fffd},          // overlong: second byte out of range
        KeyCase{"\xED\xA0\x80", fffd + fffd + fffd},          // surrogate
        KeyCase{"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        KeyCase{"\xF0\x9F\x8E", fffd},
        KeyCase{"\xF0\x9F\x8E\\", fffd + "/"},
        KeyCase{"\xC3\\", fffd + "/"}));

struct RelativeCase {
    std::string path;
    std::string root;
    std::string key;
};

class RelativePathKey : public testing::TestWithParam<RelativeCase> {};

TEST_P(RelativePathKey, TakesTheRootOffTheFront) {
    EXPECT_EQ(relative_path_key(GetParam().path, GetParam().root), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelativePathKey,
    testing::Values(
        RelativeCase{"/games/client/bin/app.dat", "/games/client", "bin/app.dat"},
        RelativeCase{"/games/client/app.dat", "/games/client/", "app.dat"},
        RelativeCase{"/games//client/./x/y", "/games/client", "x/y"},
        RelativeCase{"/games/client/a\\b", "/games/client", "a/b"},
        RelativeCase{"/games/client2/app.dat", "/games/client", "/games/client2/app.dat"},  // not below: whole path
        RelativeCase{"/other/app.dat", "/games/client", "/other/app.dat"},
        RelativeCase{"client/app.dat", "/games/client", "client/app.dat"},
        RelativeCase{"/games/client/\xFF", "/games/client", "\xEF\xBF\xBD"}));

}  // namespace
}  // namespace downloader
