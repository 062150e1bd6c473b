// Manifest documents written as text straight from their records: the client manifest the publisher serves
// and the launcher keeps as its last verified record, and the "files" object they share with the HD map
// index.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "downloader/manifest/manifest.h"
#include "text/json_writer.h"

namespace downloader {

struct ManifestLayout {
    int indent = -1;  // < 0: compact
    // Each file's and the archive's "sha256" member, where stated.
    bool sha256 = false;
    // Paths in byte order, so that the same files always give the same bytes; otherwise in the map's order.
    bool sorted = false;
    // The archive's "chunk_index" object, where the manifest has one.
    bool chunk_index = false;
};

// Writes the "files" object: each path with {"size","hash"} (and "sha256" as the layout asks).
void write_file_entries(text::JsonWriter& writer, const FileMap& files, const ManifestLayout& layout);

// {"version","files","archive":{"name","size","hash"[,"sha256"]}}, without a final line break. Empty when a
// path or name is not well-formed UTF-8.
std::string manifest_text(const Manifest& manifest, const ManifestLayout& layout);

enum class TextOutcome { complete, stopped, not_utf8 };

// The same text handed to `sink` a piece of about `piece_bytes` at a time (the last one possibly shorter), so
// that a large document is never held whole. `sink` answering false stops the writing (`stopped`);
// `not_utf8` (a path or name that is not well-formed UTF-8) is known only at the end, and the pieces given
// are then not to be used.
TextOutcome write_manifest_text(const Manifest& manifest, const ManifestLayout& layout,
                                const std::function<bool(std::string_view)>& sink,
                                std::size_t piece_bytes = std::size_t{1} << 20);

}  // namespace downloader
