// Update cost between two publications of a client.
#include "publisher/update_cost.h"

#include <cstdio>
#include <map>
#include <string_view>

namespace publisher {
namespace {

// The MD5 a manifest lists for `name`, or empty for entries it does not list (links).
std::string_view listed_hash(const downloader::Manifest& manifest, const std::string& name) {
    const auto found = manifest.files.find(name);
    // Both arms are views, so no temporary string is made and the result stays valid as long as
    // the manifest's entry does.
    return found == manifest.files.end() ? std::string_view{} : std::string_view{found->second.hash};
}

// The archive fields decide first; the hashes can only add a difference. An empty hash means
// unknown, so equal CRC-32, size and mode with one hash missing still count as the same content.
bool same_content(const ArchiveEntryRecord& before, const ArchiveEntryRecord& after,
                  std::string_view before_hash, std::string_view after_hash) {
    if (before.crc32 != after.crc32 || before.size != after.size ||
        before.external_attributes != after.external_attributes)
        return false;
    return before_hash.empty() || after_hash.empty() || before_hash == after_hash;
}

// An empty whole gives "0.0%" instead of a division by zero; 25 of 200 gives "12.5%".
std::string percent_of(std::uint64_t part, std::uint64_t whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%",
                  whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

}  // namespace

// Indexes the old entries by name and takes out each one that the new archive also has, so what is
// left over was removed. With a, b, c before and an unchanged a, a different b and a new d after,
// it counts one changed, one added and one removed, and sums the spans of b and d.
UpdateCost update_cost(const Publication& previous, const Publication& next) {
    UpdateCost cost;
    cost.from_version = previous.manifest.version;
    cost.to_version = next.manifest.version;
    cost.full_update_bytes = next.archive.archive_size;
    cost.directory_bytes = next.archive.directory_bytes();

    std::map<std::string_view, const ArchiveEntryRecord*> before;
    // The keys and pointers refer into the previous publication, which outlives the map. A name
    // listed twice keeps its last record.
    for (const auto& entry : previous.archive.entries) before[entry.name] = &entry;
    for (const auto& entry : next.archive.entries) {
        const auto found = before.find(entry.name);
        if (found == before.end()) {
            ++cost.files_added;
        } else {
            const ArchiveEntryRecord& old_entry = *found->second;
            // Erased before the comparison, or unchanged entries would be counted as removed.
            // old_entry refers to the archive's record, not the map node, so it stays valid.
            before.erase(found);
            if (same_content(old_entry, entry, listed_hash(previous.manifest, entry.name),
                             listed_hash(next.manifest, entry.name)))
                continue;
            ++cost.files_changed;
        }
        cost.changed_entry_bytes += entry.span;
    }
    cost.files_removed = before.size();
    return cost;
}

// With 300 bytes of entries and 100 of directory against a full 1000, the partial line reads 400
// bytes and 40.0%.
std::string update_cost_text(const UpdateCost& cost) {
    const auto partial = cost.partial_update_bytes();
    return "update from version " + std::to_string(cost.from_version) + ": " +
           std::to_string(cost.files_changed) + " files changed, " + std::to_string(cost.files_added) +
           " added, " + std::to_string(cost.files_removed) + " removed\n" +
           "  full-archive update: " + std::to_string(cost.full_update_bytes) + " bytes\n" +
           "  partial update:      " + std::to_string(partial) + " bytes (" +
           percent_of(partial, cost.full_update_bytes) + "; entries " +
           std::to_string(cost.changed_entry_bytes) + " + central directory " +
           std::to_string(cost.directory_bytes) + ")\n";
}

// A list made up of pairs that start with a string becomes a JSON object, and the ordered type
// keeps the keys in this sequence.
nlohmann::ordered_json update_cost_json(const UpdateCost& cost) {
    return {{"from_version", cost.from_version},
            {"to_version", cost.to_version},
            {"files_changed", cost.files_changed},
            {"files_added", cost.files_added},
            {"files_removed", cost.files_removed},
            {"full_update_bytes", cost.full_update_bytes},
            {"partial_update_bytes", cost.partial_update_bytes()},
            {"changed_entry_bytes", cost.changed_entry_bytes},
            {"directory_bytes", cost.directory_bytes}};
}

}  // namespace publisher
