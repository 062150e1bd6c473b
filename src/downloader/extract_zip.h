// Unpacking the client archive (a ZIP file) over the install folder.
#pragma once

#include <filesystem>
#include <functional>

#include "runtime/result.h"

namespace downloader {

// Writes every usable entry of the ZIP archive below `destination`, in central-directory order. Entries whose
// names or links would lead outside `destination` are skipped silently. Blocking. The first failure ends the
// extraction with one text ("Failed to open zip: ", "Invalid zip archive: ", "Zip entry error: ", "Failed to
// create dir: ", "Failed to create parent dir: ", "Failed to read symlink target: ", "Failed to create
// symlink: ", "Failed to create file: " or "Failed to extract file: " + description); nothing is rolled back.
runtime::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Runs extract_zip on a thread of its own and returns its result; a job that ends without a result gives
// "Extraction task failed: " + description.
runtime::Status extract_archive(const std::filesystem::path& archive,
                                const std::filesystem::path& destination);

// Runs `job` on a thread of its own and waits for it; an exception it throws (or a thread that cannot be
// started) gives "Extraction task failed: " + description.
runtime::Status run_extraction_task(std::function<runtime::Status()> job);

}  // namespace downloader
