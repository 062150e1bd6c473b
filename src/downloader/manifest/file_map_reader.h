// Reading a "files" object of a manifest: member name -> {"size","hash"}, shared by the client and HD map manifests.
#pragma once

#include <functional>
#include <string_view>

#include "downloader/manifest/manifest.h"
#include "downloader/manifest/strict_json.h"

namespace downloader {

// One file record: "size" a whole number 0..2^64-1 and "hash" a text, both required and not doubled.
runtime::Result<ManifestEntry> read_manifest_entry(const StrictObject& object);

// Every member as a record; a name written twice keeps its last value. When `accept_name` is given, the first
// name it refuses fails the whole map with `refusal` followed by that member's location.
runtime::Result<FileMap> read_file_map(const StrictObject& files,
                                       const std::function<bool(std::string_view)>& accept_name = {},
                                       std::string_view refusal = {});

}  // namespace downloader
