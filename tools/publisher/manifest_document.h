// The JSON documents the publisher writes: the client manifest and the HD map manifest.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace publisher {

// Fixed prefix of the error for a document whose names are not well-formed UTF-8.
inline constexpr std::string_view kNotUtf8Error = "A name in the document is not UTF-8: ";

// The bytes of
// {"version":…,"files":{path:{"size","hash","sha256"}…},"archive":{"name","size","hash","sha256"}} as
// published (document_text's layout), paths in byte order. "sha256" is left out where the record has none;
// readers that do not know it ignore it. Written straight from the records.
runtime::Result<std::string> client_manifest_text(const downloader::Manifest& manifest);

// The bytes of {"rev":…,"files":{name:{"size","hash","sha256"}…}} as published, names in byte order.
runtime::Result<std::string> hdmap_manifest_text(const std::string& rev, const downloader::FileMap& files);

// The bytes a small document is published as: indented by two spaces, newline at the end.
std::string document_text(const nlohmann::ordered_json& document);

// Writes `text` beside `path` and renames it into place, so a reader never sees half a document. Fails with
// "Failed to write " + path + ": " + description.
runtime::Status write_document_file(const std::filesystem::path& path, std::string_view text);

// write_document_file of document_text(`document`).
runtime::Status write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& document);

}  // namespace publisher
