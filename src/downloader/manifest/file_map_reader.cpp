// File records and file maps of manifests.
#include "downloader/manifest/file_map_reader.h"

namespace downloader {

runtime::Result<ManifestEntry> read_manifest_entry(const StrictObject& object) {
    ManifestEntry entry;
    auto size = object.read_u64("size");
    if (!size) return runtime::fail(size.error());
    entry.size = *size;
    auto hash = object.read_string("hash");
    if (!hash) return runtime::fail(hash.error());
    entry.hash = std::move(*hash);
    entry.sha256 = object.optional_string("sha256");
    return entry;
}

runtime::Result<FileMap> read_file_map(const StrictObject& files,
                                       const std::function<bool(std::string_view)>& accept_name,
                                       std::string_view refusal) {
    FileMap map;
    map.reserve(files.members().size());
    for (const auto& [name, index] : files.members()) {
        if (accept_name && !accept_name(name)) {
            return runtime::fail(std::string(refusal) + files.member_location(name));
        }
        auto object = StrictObject::open(files.document(), files.document().node(index),
                                         files.member_location(name), "a file entry object");
        if (!object) return runtime::fail(object.error());
        auto entry = read_manifest_entry(*object);
        if (!entry) return runtime::fail(entry.error());
        // A name written twice keeps the value written last.
        map.insert_or_assign(name, std::move(*entry));
    }
    return map;
}

}  // namespace downloader
