// Strict reading of the client manifest document.
#include "downloader/manifest/file_map_reader.h"
#include "downloader/manifest/manifest.h"
#include "downloader/manifest/plain_manifest_reader.h"
#include "downloader/manifest/strict_json.h"

namespace downloader {
namespace {

runtime::Result<ArchiveEntry> read_archive(const StrictObject& object) {
    ArchiveEntry archive;
    auto name = object.read_string("name");
    if (!name) return runtime::fail(name.error());
    archive.name = std::move(*name);
    auto size = object.read_u64("size");
    if (!size) return runtime::fail(size.error());
    archive.size = *size;
    auto hash = object.read_string("hash");
    if (!hash) return runtime::fail(hash.error());
    archive.hash = std::move(*hash);
    archive.sha256 = object.optional_string("sha256");
    return archive;
}

}  // namespace

runtime::Result<Manifest> parse_manifest_strictly(std::string_view json_text) {
    // The file map is built while the document is read; its members never stand as a tree.
    FileMapReader files;
    auto document = JsonDocument::parse(json_text, kFilesKey, files);
    if (!document) return runtime::fail(document.error());
    auto root = StrictObject::open(*document, document->root(), "", "a manifest object");
    if (!root) return runtime::fail(root.error());

    Manifest manifest;
    auto version = root->read_u32("version");
    if (!version) return runtime::fail(version.error());
    manifest.version = *version;

    auto files_object = root->read_object(kFilesKey, "a map of files");
    if (!files_object) return runtime::fail(files_object.error());
    auto file_map = files.take();
    if (!file_map) return runtime::fail(file_map.error());
    manifest.files = std::move(*file_map);

    auto archive_object = root->read_object("archive", "an archive object");
    if (!archive_object) return runtime::fail(archive_object.error());
    auto archive = read_archive(*archive_object);
    if (!archive) return runtime::fail(archive.error());
    manifest.archive = std::move(*archive);
    // Launchers that cannot read the index install from the archive alone, so a malformed one is passed
    // over rather than failing the manifest.
    if (auto index_object = archive_object->read_object("chunk_index", "a chunk index object")) {
        if (auto index = read_archive(*index_object)) manifest.chunk_index = std::move(*index);
    }
    return manifest;
}

runtime::Result<Manifest> parse_manifest(std::string_view json_text) {
    // Published manifests take the single pass; anything out of the ordinary, and every fault, the strict
    // one.
    if (auto plain = read_plain_manifest(json_text)) return std::move(*plain);
    return parse_manifest_strictly(json_text);
}

}  // namespace downloader
