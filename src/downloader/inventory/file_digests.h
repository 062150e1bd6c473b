// The digests taken of one file or stream: always its MD5, and its SHA-256 when a signed manifest asks for
// it.
#pragma once

#include <string>

namespace downloader {

struct FileDigests {
    std::string md5;     // 32 lower-case hex digits
    std::string sha256;  // 64 lower-case hex digits; "" when it was not taken
    bool operator==(const FileDigests&) const = default;
};

}  // namespace downloader
