// Publishing a client folder: the manifest and the one archive that the CDN serves under the client base.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "downloader/manifest.h"
#include "runtime/result.h"

namespace publisher {

struct ClientOptions {
    // Without a version: one more than the manifest already in the output folder, or 1.
    std::optional<std::uint32_t> version;
    std::string archive_name = "client.zip";
};

// Walks `client_dir` and writes `out_dir`/<archive name> and then `out_dir`/manifest.json. The manifest lists
// every regular file (size, MD5) outside the HD map paths; the archive holds those files with their modes and
// every symbolic link as a link. Fails with one text when the archive name cannot stand in a URL, the folder
// is missing or empty, the output folder lies inside it, a path is not UTF-8 or holds a backslash, a link
// leads outside the folder, or a file cannot be read or written.
runtime::Result<downloader::Manifest> publish_client(const std::filesystem::path& client_dir,
                                                     const std::filesystem::path& out_dir,
                                                     const ClientOptions& options);

}  // namespace publisher
