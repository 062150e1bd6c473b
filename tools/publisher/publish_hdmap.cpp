// HD map publication: digests, the revision folder, then the manifest that points at it.
#include "publisher/publish_hdmap.h"

#include <system_error>

#include "downloader/archive/safe_path.h"
#include "downloader/inventory/regular_file_walk.h"
#include "downloader/inventory/relative_path.h"
#include "publisher/file_digests.h"
#include "publisher/manifest_document.h"
#include "publisher/url_safe_name.h"

namespace publisher {
namespace {

namespace fs = std::filesystem;

// Copies a flat folder of map files into a folder named after the revision, digests each copy, and
// writes a manifest naming the revision and those files. The revision name, the signing key and
// the folder layout are checked before a directory is created. The walk then fills one file table;
// the first failure stops further copying and keeps the manifest from being written. The signature
// is written or removed after the manifest, because it has to match the manifest's exact text.
constexpr std::string_view manifest_name = "latest.json";
constexpr std::string_view marker_name = "atlas.json";
constexpr std::string_view invalid_rev = "Invalid revision: ";
constexpr std::string_view not_a_folder = "Not a folder: ";
constexpr std::string_view output_inside_input = "Output folder lies inside the published folder: ";
constexpr std::string_view nested_file = "HD map files must lie directly in the HD map folder: ";
constexpr std::string_view unusable_name = "File name cannot stand in a URL unescaped: ";
constexpr std::string_view unreadable = "Cannot read ";
constexpr std::string_view copy_failed = "Failed to copy ";

}  // namespace

runtime::Result<HdmapPublication> publish_hdmap(const fs::path& hdmap_dir, const fs::path& out_dir,
                                                const std::string& rev,
                                                const std::optional<SigningOptions>& signing) {
    if (!is_plain_url_name(rev)) return runtime::fail(std::string(invalid_rev) + rev);
    std::optional<MinisignSecretKey> key;
    if (signing) {
        auto read = read_minisign_secret_key(signing->secret_key);
        if (!read) return runtime::fail(read.error());
        key = std::move(*read);
    }
    std::error_code error;
    if (!fs::is_directory(hdmap_dir, error))
        return runtime::fail(std::string(not_a_folder) + hdmap_dir.string());
    const fs::path rev_dir = out_dir / rev;
    // With /maps as input and /maps/out as output, the walk would meet the published copies as
    // nested files. The check therefore comes before the revision folder is created, and a
    // location that cannot be resolved is refused with the same text.
    const auto real_input = downloader::real_location(fs::absolute(hdmap_dir));
    const auto real_out = downloader::real_location(fs::absolute(out_dir));
    if (!real_input || !real_out || downloader::is_within(*real_input, *real_out))
        return runtime::fail(std::string(output_inside_input) + out_dir.string());
    // An existing folder is no error here, so the same revision can be published again; its files
    // are then overwritten.
    fs::create_directories(rev_dir, error);
    if (error) return runtime::fail(std::string(not_a_folder) + rev_dir.string() + ": " + error.message());

    downloader::FileMap files;
    // The walk's callback returns no value, so the first failure is kept here and later calls
    // return at once.
    std::string failure;
    downloader::walk_regular_files(hdmap_dir, [&](const std::string& full_path, std::string_view relative) {
        if (!failure.empty()) return;
        const std::string name = downloader::path_key(relative);
        if (name.find('/') != std::string::npos) {
            failure = std::string(nested_file) + name;
            return;
        }
        // What a synchronised folder holds besides the map: its marker, and downloads cut short.
        if (name == marker_name || fs::path(name).extension() == ".part") return;
        // The key must equal the name found on disk, since the copy is published under the key. A
        // name such as "road map.bin" fails on its space.
        if (!is_plain_url_name(name) || name != relative) {
            failure = std::string(unusable_name) + name;
            return;
        }
        // The copy is digested, so the manifest describes exactly the bytes that will be served.
        const fs::path published = rev_dir / name;
        std::error_code copy_error;
        fs::copy_file(full_path, published, fs::copy_options::overwrite_existing, copy_error);
        if (copy_error) {
            failure = std::string(copy_failed) + full_path + ": " + copy_error.message();
            return;
        }
        auto digests = digest_file(published);
        if (!digests) {
            failure = std::string(unreadable) + published.string() + ": " + digests.error();
            return;
        }
        files[name] = {digests->size, std::move(digests->md5), std::move(digests->sha256)};
    });
    if (!failure.empty()) return runtime::fail(std::move(failure));

    // Written last: a reader that sees the new revision finds all of its files already in place.
    const fs::path manifest_path = out_dir / manifest_name;
    // Built before the old latest.json is touched, so a failure here leaves that one in place.
    auto text = hdmap_manifest_text(rev, files);
    if (!text) return runtime::fail(text.error());
    const std::string manifest_text = std::move(*text);
    if (auto written = write_document_file(manifest_path, manifest_text); !written)
        return runtime::fail(written.error());
    // The table can be moved out only now that the manifest text has been made from it.
    HdmapPublication published{std::move(files), std::nullopt};
    if (key) {
        auto signature = write_document_signature(manifest_path, manifest_text, *key,
                                                  hdmap_trusted_comment(rev, signing->expires_at));
        if (!signature) return runtime::fail(signature.error());
        published.signature = std::move(*signature);
    } else if (auto removed = remove_document_signature(manifest_path); !removed) {
        // A signature from an earlier publication covers other bytes, so failing to remove it
        // fails the call, although latest.json is already written.
        return runtime::fail(removed.error());
    }
    return published;
}

}  // namespace publisher
