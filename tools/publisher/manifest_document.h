// The JSON documents the publisher writes: the client manifest and the HD map manifest.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace publisher {

// {"version":…,"files":{path:{"size","hash"}…},"archive":{"name","size","hash"}}, paths in byte order.
nlohmann::ordered_json client_manifest_json(const downloader::Manifest& manifest);

// {"rev":…,"files":{name:{"size","hash"}…}}, names in byte order.
nlohmann::ordered_json hdmap_manifest_json(const std::string& rev, const downloader::FileMap& files);

// Writes `document` (indented, newline at the end) beside `path` and renames it into place, so a reader
// never sees half a document. Fails with "Failed to write " + path + ": " + description.
runtime::Status write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& document);

}  // namespace publisher
