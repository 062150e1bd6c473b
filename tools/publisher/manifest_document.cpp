// Building and writing the manifests the CDN serves.
#include "publisher/manifest_document.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "downloader/manifest/manifest_text.h"

namespace publisher {
namespace {

// Builds JSON documents as complete strings and puts them on disk. The two manifest builders
// return an error for a name that is not UTF-8, while document_text serves small nlohmann
// documents. Each text ends in one newline and shares kIndent, so the layouts agree. Writing goes
// through write_document_file; write_json_file only feeds it document_text.
constexpr int kIndent = 2;

}  // namespace

runtime::Result<std::string> client_manifest_text(const downloader::Manifest& manifest) {
    std::string text = downloader::manifest_text(
        manifest, {.indent = kIndent, .sha256 = true, .sorted = true, .chunk_index = true});
    if (text.empty()) return runtime::fail(std::string(kNotUtf8Error) + "manifest.json");
    text += '\n';
    return text;
}

runtime::Result<std::string> hdmap_manifest_text(const std::string& rev, const downloader::FileMap& files) {
    std::string text;
    // A size estimate that spares regrowth: 1,000 files reserve 200,064 bytes, and longer names
    // merely let the string grow.
    text.reserve(64 + files.size() * 200);
    text::JsonWriter writer(text, kIndent);
    writer.begin_object();
    writer.key("rev");
    writer.value(rev);
    writer.key("files");
    downloader::write_file_entries(writer, files, {.indent = kIndent, .sha256 = true, .sorted = true});
    writer.end_object();
    if (!writer.valid()) return runtime::fail(std::string(kNotUtf8Error) + "latest.json");
    text += '\n';
    return text;
}

std::string document_text(const nlohmann::ordered_json& document) {
    // With the strict handler, dump throws on malformed UTF-8, so here a bad name arrives as an
    // exception rather than a Result. The `false` keeps non-ASCII characters as they are instead
    // of escaping them.
    return document.dump(kIndent, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + '\n';
}

runtime::Status write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& document) {
    return write_document_file(path, document_text(document));
}

runtime::Status write_document_file(const std::filesystem::path& path, std::string_view text) {
    const std::string failed = "Failed to write " + path.string() + ": ";
    std::filesystem::path partial = path;
    // Appended to the whole name, so latest.json becomes latest.json.partial in the same folder
    // and the rename need not cross file systems.
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) return runtime::fail(failed + std::strerror(errno));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Pushes buffered bytes out, so that a full disk shows in the check below, before the
        // rename replaces the old document.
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
