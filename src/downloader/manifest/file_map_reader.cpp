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

void FileMapReader::member(std::string name, const JsonDocument& value) {
    // After the first failure the rest of the map no longer matters, only the document's syntax does.
    if (!error_.empty()) return;
    auto fail = [this](std::string error) {
        error_ = std::move(error);
        files_ = FileMap();
    };
    if (accept_name_ && !accept_name_(name)) return fail(refusal_ + json_member_location(kFilesKey, name));
    auto object =
        StrictObject::open(value, value.root(), json_member_location(kFilesKey, name), "a file entry object");
    if (!object) return fail(object.error());
    auto entry = read_manifest_entry(*object);
    if (!entry) return fail(entry.error());
    // A name written twice keeps the value written last. The name arrives in the reader's growing buffer; the
    // map keeps a copy of its exact length.
    files_.insert_or_assign(std::string(name), std::move(*entry));
}

runtime::Result<FileMap> FileMapReader::take() {
    if (!error_.empty()) return runtime::fail(error_);
    return std::move(files_);
}

}  // namespace downloader
