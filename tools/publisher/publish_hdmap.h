// Publishing an HD map folder: "latest.json" and one folder per revision, as the HD map synchronisation reads
// them.
#pragma once

#include <filesystem>
#include <string>

#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace publisher {

// Copies the files lying directly in `hdmap_dir` to `out_dir`/`rev`/<name> and then writes
// `out_dir`/latest.json naming `rev` and every file (size, MD5). The marker "atlas.json" and leftover ".part"
// files are not published. Fails with one text when the revision or a file name cannot stand in a URL
// unescaped, a file lies in a subfolder (the synchronisation creates no subfolders), the folder is missing,
// the output folder lies inside it, or a file cannot be read or copied. Returns the published files.
runtime::Result<downloader::FileMap> publish_hdmap(const std::filesystem::path& hdmap_dir,
                                                   const std::filesystem::path& out_dir,
                                                   const std::string& rev);

}  // namespace publisher
