// "clean_client" and "read_client_files": orphan removal on demand and the inventory of the install folder.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace commands::files {

inline constexpr const char* kInvalidManifestPrefix = "Invalid manifest: ";
inline constexpr const char* kUpdateRunningError =
    "The client files cannot be cleaned while an update of this installation is running";

// Deletes every file of the install folder that `manifest` (a client manifest document) does not list, HD map
// files excepted; answers the removed relative paths in deletion order. Fails with the folder lookup's text,
// "Invalid manifest: " + the reader's description, or kUpdateRunningError while this or another launcher
// process holds the update lock, before touching anything; the lock is held while files are removed.
runtime::Result<std::vector<std::string>> clean_client(const nlohmann::ordered_json& manifest);

// The local inventory of the install folder (empty when nothing is installed). Fails with the folder lookup's
// text.
runtime::Result<downloader::FileMap> read_client_files();

// The inventory as a JSON object, members sorted by path, each {"size","hash"}.
nlohmann::ordered_json inventory_to_json(const downloader::FileMap& files);

}  // namespace commands::files
