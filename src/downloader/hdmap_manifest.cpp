// Strict reading and fetching of the HD map manifest.
#include "downloader/hdmap_manifest.h"

#include <cctype>

#include "downloader/safe_path.h"
#include "downloader/strict_json.h"

namespace downloader {
namespace {

// Turns the text of "latest.json" into a revision and a map from file name to size and hash,
// giving up on the whole manifest at the first part that cannot be accepted. The fetch function
// checks the response and passes the body to the parser, which reads the revision first and then
// the files. Each name is vetted before its entry is read, so the names that reach the download
// code have passed is_hdmap_file_name. Errors travel upwards as text, and the fetch function puts
// its prefix in front.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The same record rules as a client manifest's file entry.
runtime::Result<ManifestEntry> read_entry(const StrictObject& object) {
    ManifestEntry entry;
    auto size = object.read_u64("size");
    if (!size) return runtime::fail(size.error());
    entry.size = *size;
    auto hash = object.read_string("hash");
    if (!hash) return runtime::fail(hash.error());
    entry.hash = std::move(*hash);
    return entry;
}

runtime::Result<FileMap> read_files(const StrictObject& files) {
    FileMap map;
    map.reserve(files.members().size());
    for (const auto& [name, index] : files.members()) {
        if (!is_hdmap_file_name(name)) {
            return runtime::fail("file name leaves the HD map folder at " + files.member_location(name));
        }
        // A member holds only the index of its node, so the entry is looked up in the document;
        // the location is passed along for error texts.
        auto object = StrictObject::open(files.document(), files.document().node(index),
                                         files.member_location(name), "a file entry object");
        if (!object) return runtime::fail(object.error());
        auto entry = read_entry(*object);
        if (!entry) return runtime::fail(entry.error());
        map.insert_or_assign(name, std::move(*entry));
    }
    return map;
}

}  // namespace

bool is_hdmap_file_name(std::string_view name) {
    // A NUL byte would cut the name short once it is handed to the system as a C string.
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    // Joining a folder with an absolute path discards the folder, so "/x" would leave the map
    // folder entirely.
    if (is_separator(name.front())) return false;
    // Refuses drive prefixes such as "C:map.bin". The cast is needed because isalpha is undefined
    // for negative char values.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
    for (const auto& part : name_parts(name)) {
        // Only a whole part counts: "a/../b" is refused, while "a..b" is an ordinary name.
        if (part == "..") return false;
    }
    return true;
}

runtime::Result<HdmapManifest> parse_hdmap_manifest(std::string_view json_text) {
    auto document = JsonDocument::parse(json_text);
    if (!document) return runtime::fail(document.error());
    auto root = StrictObject::open(*document, document->root(), "", "an HD map manifest object");
    if (!root) return runtime::fail(root.error());

    HdmapManifest manifest;
    auto rev = root->read_string("rev");
    if (!rev) return runtime::fail(rev.error());
    manifest.rev = std::move(*rev);

    auto files_object = root->read_object("files", "a map of files");
    if (!files_object) return runtime::fail(files_object.error());
    auto files = read_files(*files_object);
    if (!files) return runtime::fail(files.error());
    manifest.files = std::move(*files);
    return manifest;
}

runtime::Result<HdmapManifest> fetch_hdmap_manifest(HttpClient& client, std::string_view base_url) {
    std::string url = std::string(base_url) + "/latest.json";
    // An outdated copy from a cache would have the folder judged against an old revision.
    auto response = client.get_body(url, {{"Cache-Control", "no-store"}});
    const HttpStreamResult& result = response.result;

    // Without a head there is no status to read, so this test has to come before the next one.
    if (!result.head) return runtime::fail(std::string(hdmap_manifest_fetch_error_prefix) + result.error);
    long status = result.head->status;
    if (status < 200 || status > 299) {
        return runtime::fail(std::string(hdmap_manifest_status_error_prefix) + status_text(status));
    }
    // A good status does not prove that the body arrived whole. Stopping here reports the broken
    // transfer itself instead of a JSON error caused by half a text.
    if (result.outcome != HttpOutcome::completed) {
        std::string description = result.error.empty() ? std::string("response body not read") : result.error;
        return runtime::fail(std::string(hdmap_manifest_parse_error_prefix) + description);
    }
    auto manifest = parse_hdmap_manifest(response.body);
    if (!manifest) return runtime::fail(std::string(hdmap_manifest_parse_error_prefix) + manifest.error());
    return manifest;
}

}  // namespace downloader
