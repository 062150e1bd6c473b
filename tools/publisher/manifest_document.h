// The JSON documents the publisher writes: the client manifest and the HD map manifest.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace publisher {

// {"version":…,"files":{path:{"size","hash","sha256"}…},"archive":{"name","size","hash","sha256"}}, paths in
// byte order. "sha256" is left out where the record has none; readers that do not know it ignore it.
nlohmann::ordered_json client_manifest_json(const downloader::Manifest& manifest);

// {"rev":…,"files":{name:{"size","hash","sha256"}…}}, names in byte order.
nlohmann::ordered_json hdmap_manifest_json(const std::string& rev, const downloader::FileMap& files);

// The bytes a document is published as: indented, newline at the end.
std::string document_text(const nlohmann::ordered_json& document);

// Writes `text` beside `path` and renames it into place, so a reader never sees half a document. Fails with
// "Failed to write " + path + ": " + description.
runtime::Status write_document_file(const std::filesystem::path& path, std::string_view text);

// write_document_file of document_text(`document`).
runtime::Status write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& document);

}  // namespace publisher
