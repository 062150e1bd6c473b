// The client manifest published on the CDN: every client file with its size and MD5, and the one archive.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/manifest/digest_text.h"
#include "downloader/manifest/file_map.h"
#include "runtime/result.h"

namespace downloader {

// The ZIP archive that holds the whole client.
struct ArchiveEntry {
    std::string name;
    std::uint64_t size = 0;
    std::string hash;
    std::string sha256;
    bool operator==(const ArchiveEntry&) const = default;
};

// The exact bytes of a signed manifest and its signature file, kept so that the copy stored for the next
// launch can be verified again. A run that needs the bytes only at its end holds them packed instead
// (pack_signed_source): `document` is then empty and `packed_document` one zstd frame of it; read them
// through each_document_piece.
struct SignedSource {
    std::string document;
    std::string signature;
    std::string packed_document;
    bool operator==(const SignedSource&) const = default;
};

struct Manifest {
    std::uint32_t version = 0;
    FileMap files;
    ArchiveEntry archive;
    // The archive's chunk index, published beside it (the archive object's "chunk_index"): name, size and
    // digests. Absent when the manifest names none or names it in a form this build cannot read.
    std::optional<ArchiveEntry> chunk_index;
    // Set once the document verified against a configured content key: every file and the archive then
    // state a SHA-256, and whatever writes or keeps client files checks it beside the MD5.
    bool sha256_required = false;
    // Null for a manifest read without content keys.
    std::shared_ptr<const SignedSource> signed_source;
    bool operator==(const Manifest&) const = default;
};

// True for paths that belong to the HD map synchronisation: those starting with "data/hdmap/" or
// "Orvik.app/Contents/Resources/data/hdmap/" (byte-wise, case-sensitive).
bool is_hdmap_path(std::string_view relative_path);

// Reads a manifest document strictly: every listed key required and not doubled, whole numbers in range,
// unknown keys ignored, a path doubled in "files" keeps its last value. Fails with the reader's description
// (no prefix: callers add theirs). HD map entries are kept.
runtime::Result<Manifest> parse_manifest(std::string_view json_text);
// The same through the tree reader alone, without the single pass over plain texts (read_plain_manifest) that
// parse_manifest tries first: the two must agree.
runtime::Result<Manifest> parse_manifest_strictly(std::string_view json_text);

// {"size":…,"hash":…} in that order.
nlohmann::ordered_json to_json(const ManifestEntry& entry);

}  // namespace downloader
