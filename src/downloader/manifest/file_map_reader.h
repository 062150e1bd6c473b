// Reading a "files" object of a manifest: member name -> {"size","hash"}, shared by the client and HD map
// manifests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "downloader/manifest/manifest.h"
#include "downloader/manifest/strict_json.h"

namespace downloader {

// The root member that holds the file map, in both manifests.
inline constexpr std::string_view kFilesKey = "files";

// One file record: "size" a whole number 0..2^64-1 and "hash" a text, both required and not doubled.
runtime::Result<ManifestEntry> read_manifest_entry(const StrictObject& object);

// Builds the file map while the document is parsed (JsonDocument::parse with kFilesKey), each member read as
// a record as soon as it has been read, so no tree of all the members exists beside the map. A name written
// twice keeps its last value. When `accept_name` is given, the first name it refuses fails the whole map with
// `refusal` followed by that member's location. The first failing member in document order decides the error;
// the caller asks for it only after the document's own checks that come first (the map's key missing or
// doubled, or not an object).
class FileMapReader final : public JsonMemberSink {
  public:
    explicit FileMapReader(std::function<bool(std::string_view)> accept_name = {}, std::string refusal = {})
        : accept_name_(std::move(accept_name)), refusal_(std::move(refusal)) {}

    void member(std::string name, const JsonDocument& value) override;
    // The map, or the first failure among its members.
    runtime::Result<FileMap> take();

  private:
    std::function<bool(std::string_view)> accept_name_;
    std::string refusal_;
    FileMap files_;
    std::string error_;
};

}  // namespace downloader
