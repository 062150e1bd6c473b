// Building and writing the manifests the CDN serves.
#include "publisher/manifest_document.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace publisher {
namespace {

nlohmann::ordered_json entry_json(const downloader::ManifestEntry& entry) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["size"] = entry.size;
    json["hash"] = entry.hash;
    if (!entry.sha256.empty()) json["sha256"] = entry.sha256;
    return json;
}

// Sorted so that publishing the same folder twice gives the same bytes.
nlohmann::ordered_json files_json(const downloader::FileMap& files) {
    std::vector<const downloader::FileMap::value_type*> sorted;
    sorted.reserve(files.size());
    for (const auto& item : files) sorted.push_back(&item);
    std::ranges::sort(sorted, [](const auto* a, const auto* b) { return a->first < b->first; });
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto* item : sorted) json[item->first] = entry_json(item->second);
    return json;
}

}  // namespace

nlohmann::ordered_json client_manifest_json(const downloader::Manifest& manifest) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["version"] = manifest.version;
    json["files"] = files_json(manifest.files);
    nlohmann::ordered_json archive = nlohmann::ordered_json::object();
    archive["name"] = manifest.archive.name;
    archive["size"] = manifest.archive.size;
    archive["hash"] = manifest.archive.hash;
    if (!manifest.archive.sha256.empty()) archive["sha256"] = manifest.archive.sha256;
    if (manifest.chunk_index) {
        nlohmann::ordered_json index = nlohmann::ordered_json::object();
        index["name"] = manifest.chunk_index->name;
        index["size"] = manifest.chunk_index->size;
        index["hash"] = manifest.chunk_index->hash;
        if (!manifest.chunk_index->sha256.empty()) index["sha256"] = manifest.chunk_index->sha256;
        archive["chunk_index"] = std::move(index);
    }
    json["archive"] = std::move(archive);
    return json;
}

nlohmann::ordered_json hdmap_manifest_json(const std::string& rev, const downloader::FileMap& files) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["rev"] = rev;
    json["files"] = files_json(files);
    return json;
}

std::string document_text(const nlohmann::ordered_json& document) {
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + '\n';
}

runtime::Status write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& document) {
    return write_document_file(path, document_text(document));
}

runtime::Status write_document_file(const std::filesystem::path& path, std::string_view text) {
    const std::string failed = "Failed to write " + path.string() + ": ";
    std::filesystem::path partial = path;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) return runtime::fail(failed + std::strerror(errno));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) return runtime::fail(failed + std::strerror(errno));
    }
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    if (error) {
        std::filesystem::remove(partial, error);
        return runtime::fail(failed + error.message());
    }
    return {};
}

}  // namespace publisher
