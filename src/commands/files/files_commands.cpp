// Client-file command bodies.
#include "commands/files/files_commands.h"

#include <algorithm>

#include "commands/download/update_lock.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/inventory/orphan_cleaner.h"
#include "platform/folders.h"

namespace commands::files {

runtime::Result<std::vector<std::string>> clean_client(const nlohmann::ordered_json& manifest) {
    auto install_dir = platform::client_install_dir();
    if (!install_dir) return runtime::fail(install_dir.error());
    auto parsed = downloader::parse_manifest(manifest.dump());
    if (!parsed) return runtime::fail(kInvalidManifestPrefix + parsed.error());
    // An update writes files the manifest given here may not list yet; they are not orphans.
    auto hold = download::try_hold_update_lock();
    if (!hold) return runtime::fail(hold.error());
    if (!*hold) return runtime::fail(kUpdateRunningError);
    return downloader::clean_orphaned_files(*install_dir, parsed->files);
}

runtime::Result<downloader::FileMap> read_client_files() {
    auto install_dir = platform::client_install_dir();
    if (!install_dir) return runtime::fail(install_dir.error());
    return downloader::read_local_files(*install_dir);
}

nlohmann::ordered_json inventory_to_json(const downloader::FileMap& files) {
    std::vector<const downloader::FileMap::value_type*> sorted;
    sorted.reserve(files.size());
    for (const auto& entry : files) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    // Appended to the object's member list: the paths are distinct, and a lookup per member would make this
    // quadratic in the file count.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    auto& members = json.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(sorted.size());
    for (const auto* entry : sorted) members.emplace_back(entry->first, downloader::to_json(entry->second));
    return json;
}

}  // namespace commands::files
