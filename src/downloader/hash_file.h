// MD5 digest of a whole file, read as a stream.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace downloader {

// The file's MD5 as 32 lower-case hex digits. Reads through a fixed buffer, so memory use does not grow with
// the file. Fails with the operating system's description of the open or read error ("Permission denied").
runtime::Result<std::string> hash_file(const std::filesystem::path& path);

}  // namespace downloader
