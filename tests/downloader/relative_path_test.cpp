// Keys of files below a folder: relative, "/" separated, lossless for UTF-8 and lossy for anything else.
#include "downloader/inventory/relative_path.h"

#include <gtest/gtest.h>

namespace downloader {
namespace {

struct KeyCase {
    std::string bytes;
    std::string key;
};

class PathKey : public testing::TestWithParam<KeyCase> {};

TEST_P(PathKey, ConvertsBytesToKey) {
    EXPECT_EQ(path_key(GetParam().bytes), GetParam().key);
}

const std::string fffd = "\xEF\xBF\xBD";

// Each maximal invalid subpart becomes one U+FFFD, as in the WHATWG decoder (octal escapes keep a byte
// from running into the next letter).
const KeyCase key_cases[] = {
    {"bin/app.dat", "bin/app.dat"},
    {"dir\\sub\\file.txt", "dir/sub/file.txt"},
    {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x8E\xAE", "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x8E\xAE"},
    {"a\377b", "a" + fffd + "b"},
    {"\x80\x80", fffd + fffd},                        // lone continuation bytes
    {"\xC0\xAF", fffd + fffd},                        // overlong lead bytes are never valid
    {"\342\202x", fffd + "x"},                        // truncated three-byte sequence: one replacement
    {"\xE2\x82", fffd},                               // truncated at the end
    {"\xE0\x80\x80", fffd + fffd + fffd},             // overlong: second byte out of range
    {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
    {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
    {"\xF0\x9F\x8E", fffd},
    {"\xF0\x9F\x8E\\", fffd + "/"},
    {"\xC3\\", fffd + "/"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PathKey, testing::ValuesIn(key_cases));

struct RelativeCase {
    std::string path;
    std::string root;
    std::string key;
};

class RelativePathKey : public testing::TestWithParam<RelativeCase> {};

TEST_P(RelativePathKey, TakesTheRootOffTheFront) {
    EXPECT_EQ(relative_path_key(GetParam().path, GetParam().root), GetParam().key);
}

const RelativeCase relative_cases[] = {
    {"/games/client/bin/app.dat", "/games/client", "bin/app.dat"},
    {"/games/client/app.dat", "/games/client/", "app.dat"},
    {"/games//client/./x/y", "/games/client", "x/y"},
    {"/games/client/a\\b", "/games/client", "a/b"},
    {"/games/client2/app.dat", "/games/client", "/games/client2/app.dat"},  // not below: the whole path
    {"/other/app.dat", "/games/client", "/other/app.dat"},
    {"client/app.dat", "/games/client", "client/app.dat"},
    {"/games/client/\xFF", "/games/client", "\xEF\xBF\xBD"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RelativePathKey, testing::ValuesIn(relative_cases));

}  // namespace
}  // namespace downloader
