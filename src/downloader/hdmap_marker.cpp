// Reading, writing and deleting the HD map marker.
#include "downloader/hdmap_marker.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "downloader/output_file.h"

namespace downloader {
namespace {

// Stores the synchronised revision as a small JSON object, which lets a later run skip hashing the
// map files. Reading treats a missing file, broken JSON or a "rev" that is not text alike as no
// marker, while writing reports its failures and deleting ignores them.
std::filesystem::path marker_path(const std::filesystem::path& hdmap_folder) {
    return hdmap_folder / std::string(hdmap_marker_name);
}

}  // namespace

std::optional<std::string> read_hdmap_marker(const std::filesystem::path& hdmap_folder) {
    std::ifstream input(marker_path(hdmap_folder), std::ios::binary);
    if (!input) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (input.bad()) return std::nullopt;
    auto marker = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, broken or empty text parses to a discarded value, which is not an
    // object and so ends here.
    if (!marker.is_object()) return std::nullopt;
    auto rev = marker.find("rev");
    if (rev == marker.end() || !rev->is_string()) return std::nullopt;
    return rev->get<std::string>();
}

runtime::Status write_hdmap_marker(const std::filesystem::path& hdmap_folder, std::string_view rev) {
    nlohmann::json marker = nlohmann::json::object();
    marker["rev"] = std::string(rev);
    // The -1 selects compact output. Invalid UTF-8 in the revision is replaced, where the default
    // handler would throw.
    std::string text = marker.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    std::string prefix(hdmap_marker_write_error_prefix);
    auto file = OutputFile::create(marker_path(hdmap_folder));
    if (!file) return runtime::fail(prefix + file.error());
    if (auto written = file->write(text); !written) return runtime::fail(prefix + written.error());
    // Closing is checked too, since a write error may surface only then.
    if (auto closed = file->close(); !closed) return runtime::fail(prefix + closed.error());
    return {};
}

void remove_hdmap_marker(const std::filesystem::path& hdmap_folder) {
    // With an error code the call does not throw on a file system error, and a missing marker is
    // no error.
    std::error_code ignored;
    std::filesystem::remove(marker_path(hdmap_folder), ignored);
}

}  // namespace downloader
