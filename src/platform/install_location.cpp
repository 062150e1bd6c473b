// The record of the chosen install folder.
#include "platform/install_location.h"

#include <nlohmann/json.hpp>
#include <string>

#include "platform/record_file.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Keeps the chosen game folder as a small JSON record in the launcher's data folder. Reading takes
// the text through a size limit and then a strict parse; writing checks the folder by the same
// path rule, builds the text and hands it to the record file helpers. Both directions share the
// format name and version, so changing either makes records already on disk unreadable. Failures
// come back as results, and JSON exceptions are caught here.
constexpr const char* kFormat = "quorvin-install-location";
constexpr int kVersion = 1;

fs::path record_path(const fs::path& launcher_data_dir) {
    return launcher_data_dir / std::string(kInstallLocationFileName);
}

runtime::Result<fs::path> parse_record(const std::string& text) {
    nlohmann::json record;
    try {
        record = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return runtime::fail("not JSON");
    }
    // The count refuses extra members: with exactly three, and the three lookups below all
    // required, nothing else can be present.
    if (!record.is_object() || record.size() != 3) return runtime::fail("not an install location record");
    auto format = record.find("format");
    auto version = record.find("version");
    auto path = record.find("path");
    // The type is tested before get, which would throw on a mismatch outside the try block above.
    if (format == record.end() || !format->is_string() || format->get<std::string>() != kFormat)
        return runtime::fail("not an install location record");
    if (version == record.end() || !version->is_number_integer() || version->get<int>() != kVersion)
        return runtime::fail("unknown version");
    if (path == record.end() || !path->is_string()) return runtime::fail("no path");
    fs::path folder(path->get<std::string>());
    // "/games/../q" is refused because its normal form is "/q"; "/games/" is already normal and
    // fails for want of a last name.
    if (!folder.is_absolute() || folder.lexically_normal() != folder || !folder.has_filename())
        return runtime::fail("the path is not a full folder path");
    return folder;
}

}  // namespace

runtime::Result<std::optional<fs::path>> read_install_location(const fs::path& launcher_data_dir) {
    auto text = read_record_file(record_path(launcher_data_dir), kInstallLocationMaxBytes);
    if (!text) return runtime::fail(std::string(kReadInstallLocationError) + text.error());
    // A missing record is a success holding an empty optional, distinct from a failure.
    if (!*text) return std::optional<fs::path>();
    auto folder = parse_record(**text);
    if (!folder) return runtime::fail(std::string(kReadInstallLocationError) + folder.error());
    return std::optional<fs::path>(*folder);
}

runtime::Status write_install_location(const fs::path& launcher_data_dir, const fs::path& folder) {
    if (!folder.is_absolute() || folder.lexically_normal() != folder || !folder.has_filename())
        return runtime::fail(std::string(kWriteInstallLocationError) + "not a full folder path");
    std::string text;
    // Paths on Linux may hold arbitrary bytes, and dump throws on invalid UTF-8. The text is
    // completed before the file is touched, so this failure leaves an earlier record in place.
    try {
        nlohmann::ordered_json record = {
            {"format", kFormat}, {"version", kVersion}, {"path", folder.string()}};
        text = record.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        return runtime::fail(std::string(kWriteInstallLocationError) + "the path is not valid UTF-8");
    }
    auto written = replace_record_file(record_path(launcher_data_dir), text);
    if (!written) return runtime::fail(std::string(kWriteInstallLocationError) + written.error());
    return {};
}

runtime::Status clear_install_location(const fs::path& launcher_data_dir) {
    auto removed = remove_record_file(record_path(launcher_data_dir));
    if (!removed) return runtime::fail(std::string(kWriteInstallLocationError) + removed.error());
    return {};
}

fs::path install_dir_in(const fs::path& game_folder) {
    return game_folder / std::string(kInstallFolderName);
}

}  // namespace platform
