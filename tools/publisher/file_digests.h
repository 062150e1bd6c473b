// The digests a publication states for one file: MD5, which every launcher checks, and SHA-256, which a
// launcher holding a content key checks beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace publisher {

// The prefix of a failure to read a published file: kUnreadable + path + ": " + description.
inline constexpr std::string_view kUnreadable = "Cannot read ";

struct FileDigests {
    std::uint64_t size = 0;
    // 32 lower-case hex digits.
    std::string md5;
    // 64 lower-case hex digits.
    std::string sha256;
};

// Reads the regular file at `path` once (never through a link at the last component) and digests every
// piece with both functions, so the second digest costs no second read. Fails with the system's description
// of the open or read error, or "not a regular file".
runtime::Result<FileDigests> digest_file(const std::filesystem::path& path);

}  // namespace publisher
