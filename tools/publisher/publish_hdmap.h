// Publishing an HD map folder: "latest.json" and one folder per revision, as the HD map synchronisation reads
// them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "downloader/manifest/manifest.h"
#include "publisher/content_signature.h"
#include "runtime/result.h"

namespace publisher {

struct HdmapPublication {
    downloader::FileMap files;
    // Set when latest.json was signed.
    std::optional<SignedDocument> signature;
};

// Copies the files lying directly in `hdmap_dir` to `out_dir`/`rev`/<name> and then writes
// `out_dir`/latest.json naming `rev` and every file (size, MD5, SHA-256). With `signing`, latest.json's exact
// bytes are signed last into latest.json.minisig; without it a signature left there by an earlier
// publication is removed. The marker "atlas.json" and leftover ".part" files are not published. Fails with
// one text when the revision or a file name cannot stand in a URL unescaped, the key is unusable (before
// anything is written), a file lies in a subfolder (the synchronisation creates no subfolders), the folder
// is missing, the output folder lies inside it, or a file cannot be read or copied.
runtime::Result<HdmapPublication> publish_hdmap(const std::filesystem::path& hdmap_dir,
                                                const std::filesystem::path& out_dir, const std::string& rev,
                                                const std::optional<SigningOptions>& signing = std::nullopt);

}  // namespace publisher
