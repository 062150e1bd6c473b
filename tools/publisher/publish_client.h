// Publishing a client folder: the manifest and the one archive that the CDN serves under the client base.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "downloader/manifest/manifest.h"
#include "publisher/content_signature.h"
#include "publisher/update_cost.h"
#include "runtime/result.h"

namespace publisher {

struct ClientOptions {
    // Without a version: one more than the manifest already in the output folder, or 1.
    std::optional<std::uint32_t> version;
    std::string archive_name = "client.zip";
    // When set, manifest.json.minisig is written beside the manifest.
    std::optional<SigningOptions> signing;
    // The platform the signature names ("macos", "linux" or "windows"); needed only with `signing`.
    std::string platform;
    // Files above downloader::kChunkedFileThreshold are stored in content-defined chunks, and the chunk
    // index <archive name>.chunks is written beside the archive and named in the manifest, the block file
    // <archive name>.blocks beside it and named in the index.
    bool chunked = false;
};

struct ClientPublication {
    downloader::Manifest manifest;
    // Set when `out_dir` held a complete earlier publication (its manifest and the archive that manifest
    // names).
    std::optional<UpdateCost> update_cost;
    // Why there is no cost report although `out_dir` held a manifest; empty otherwise.
    std::string no_update_cost;
    // Set when the manifest was signed.
    std::optional<SignedDocument> signature;
};

// Walks `client_dir` and writes `out_dir`/<archive name> and then `out_dir`/manifest.json. The manifest lists
// every regular file (size, MD5, SHA-256) outside the HD map paths; the archive holds those files with their
// modes and every symbolic link as a link. With `signing`, the manifest's exact bytes are signed last into
// manifest.json.minisig; without it a signature left there by an earlier publication is removed. Fails with
// one text when the archive name cannot stand in a URL, the platform is unknown or the key unusable (both
// before anything is written), the folder is missing or empty, the output folder lies inside it, a path is
// not UTF-8 or holds a backslash, a link leads outside the folder, or a file cannot be read or written. An
// earlier publication in `out_dir` is read first (before the new archive may replace its archive) to tell
// what the update from it costs.
runtime::Result<ClientPublication> publish_client(const std::filesystem::path& client_dir,
                                                  const std::filesystem::path& out_dir,
                                                  const ClientOptions& options);

}  // namespace publisher
