// MD5 digest of a whole file, read as a stream.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "downloader/files/folder_handle.h"
#include "downloader/inventory/file_digests.h"
#include "runtime/result.h"

namespace downloader {

// The file's MD5 as 32 lower-case hex digits. Reads through a fixed buffer, so memory use does not grow with
// the file. Only a regular file is read, never through a link at the last component. Fails with the operating
// system's description of the open or read error ("Permission denied"), or "not a regular file".
runtime::Result<std::string> hash_file(const std::filesystem::path& path);

// The same for the file at `relative` below `folder`, resolved beneath it.
runtime::Result<std::string> hash_file_at(const FolderHandle& folder, std::string_view relative);

// The file's MD5 and, `with_sha256`, its SHA-256, both taken in the one read; the rules and texts of
// hash_file.
runtime::Result<FileDigests> digest_file(const std::filesystem::path& path, bool with_sha256);
runtime::Result<FileDigests> digest_file_at(const FolderHandle& folder, std::string_view relative,
                                            bool with_sha256);

}  // namespace downloader
