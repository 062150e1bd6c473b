// Update cost between two publications of a client.
#include "publisher/update_cost.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "downloader/update/chunked_files.h"

namespace publisher {
namespace {

// The MD5 a manifest lists for `name`, or empty for entries it does not list (links).
std::string listed_hash(const downloader::Manifest& manifest, const std::string& name) {
    const auto found = manifest.files.find(name);
    return found == manifest.files.end() ? std::string() : found->second.hash.str();
}

bool same_content(const ArchiveEntryRecord& before, const ArchiveEntryRecord& after,
                  std::string_view before_hash, std::string_view after_hash) {
    if (before.crc32 != after.crc32 || before.size != after.size ||
        before.external_attributes != after.external_attributes)
        return false;
    return before_hash.empty() || after_hash.empty() || before_hash == after_hash;
}

std::string percent_of(std::uint64_t part, std::uint64_t whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%",
                  whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// The chunks to fetch for the changed files `changed` (entry names of the next archive), and which of them
// are built from chunks; the rest are fetched whole.
ChunkedUpdateCost chunked_cost(const Publication& previous, const Publication& next,
                               const std::set<std::string_view>& changed,
                               const std::map<std::string_view, std::uint64_t>& spans) {
    const downloader::ChunkIndex& before = *previous.chunk_index;
    const downloader::ChunkIndex& after = *next.chunk_index;
    ChunkedUpdateCost cost;
    cost.index_bytes = next.manifest.chunk_index ? next.manifest.chunk_index->size : 0;
    std::unordered_map<std::string_view, const downloader::ChunkedEntry*> earlier_chunks;
    for (const auto& entry : before.entries) earlier_chunks[entry.name] = &entry;
    std::unordered_map<std::string, std::string_view> earlier_path_of;
    for (const auto& [path, entry] : previous.manifest.files) earlier_path_of.emplace(entry.hash.str(), path);

    // The chunks at hand grow with every copy cut, in the new index's order, as they do in a launcher.
    std::set<downloader::ChunkDigest> at_hand;
    std::set<std::string_view> cut;
    std::set<std::string_view> built;
    std::vector<const downloader::IndexedChunk*> missing;
    for (const auto& entry : after.entries) {
        if (!changed.contains(entry.name)) continue;
        const auto wanted = next.manifest.files.find(entry.name);
        if (wanted == next.manifest.files.end() || wanted->second.size != entry.size) continue;
        if (const auto same = earlier_path_of.find(wanted->second.hash.str());
            same != earlier_path_of.end()) {
            // A copy of this very content: cut, it gives every chunk of the new file.
            if (cut.insert(same->second).second)
                for (const auto& chunk : entry.chunks) at_hand.insert(chunk.digest);
        } else if (previous.manifest.files.contains(entry.name)) {
            // The earlier file at this path; one the earlier index does not cover counts as no help.
            const auto old = earlier_chunks.find(entry.name);
            if (cut.insert(entry.name).second && old != earlier_chunks.end())
                for (const auto& chunk : old->second->chunks) at_hand.insert(chunk.digest);
        } else {
            continue;
        }
        std::vector<const downloader::IndexedChunk*> lacking;
        for (const auto& chunk : entry.chunks)
            if (!at_hand.contains(chunk.digest)) lacking.push_back(&chunk);
        // Nothing in common: the launcher fetches the entry whole.
        if (lacking.size() == entry.chunks.size()) continue;
        built.insert(entry.name);
        ++cost.files_from_chunks;
        missing.insert(missing.end(), lacking.begin(), lacking.end());
    }
    std::ranges::sort(missing, {}, &downloader::IndexedChunk::compressed_offset);
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        const auto& chunk = *missing[i];
        const bool joined = i > 0 && chunk.compressed_offset >= end &&
                            chunk.compressed_offset - end <= downloader::kChunkMergeGap;
        cost.chunk_bytes += chunk.compressed_length + (joined ? chunk.compressed_offset - end : 0);
        end = chunk.compressed_offset + chunk.compressed_length;
    }
    for (const auto& name : changed)
        if (!built.contains(name)) cost.entry_bytes += spans.at(name);
    return cost;
}

}  // namespace

std::uint64_t UpdateCost::chunked_update_bytes() const {
    if (!chunked) return 0;
    return chunked->chunk_bytes + chunked->entry_bytes + chunked->index_bytes + directory_bytes;
}

UpdateCost update_cost(const Publication& previous, const Publication& next) {
    UpdateCost cost;
    cost.from_version = previous.manifest.version;
    cost.to_version = next.manifest.version;
    cost.full_update_bytes = next.archive.archive_size;
    cost.directory_bytes = next.archive.directory_bytes();

    std::map<std::string_view, const ArchiveEntryRecord*> before;
    for (const auto& entry : previous.archive.entries) before[entry.name] = &entry;
    std::set<std::string_view> changed;
    std::map<std::string_view, std::uint64_t> spans;
    for (const auto& entry : next.archive.entries) {
        const auto found = before.find(entry.name);
        if (found == before.end()) {
            ++cost.files_added;
        } else {
            const ArchiveEntryRecord& old_entry = *found->second;
            before.erase(found);
            if (same_content(old_entry, entry, listed_hash(previous.manifest, entry.name),
                             listed_hash(next.manifest, entry.name)))
                continue;
            ++cost.files_changed;
        }
        cost.changed_entry_bytes += entry.span;
        changed.insert(entry.name);
        spans[entry.name] = entry.span;
    }
    cost.files_removed = before.size();
    if (previous.chunk_index && next.chunk_index) cost.chunked = chunked_cost(previous, next, changed, spans);
    return cost;
}

std::string update_cost_text(const UpdateCost& cost) {
    const auto partial = cost.partial_update_bytes();
    std::string text = "update from version " + std::to_string(cost.from_version) + ": " +
                       std::to_string(cost.files_changed) + " files changed, " +
                       std::to_string(cost.files_added) + " added, " + std::to_string(cost.files_removed) +
                       " removed\n" + "  full-archive update: " + std::to_string(cost.full_update_bytes) +
                       " bytes\n" + "  partial update:      " + std::to_string(partial) + " bytes (" +
                       percent_of(partial, cost.full_update_bytes) + "; entries " +
                       std::to_string(cost.changed_entry_bytes) + " + central directory " +
                       std::to_string(cost.directory_bytes) + ")\n";
    if (cost.chunked) {
        const auto chunked = cost.chunked_update_bytes();
        text += "  chunked update:      " + std::to_string(chunked) + " bytes (" +
                percent_of(chunked, cost.full_update_bytes) + "; chunks " +
                std::to_string(cost.chunked->chunk_bytes) + " for " +
                std::to_string(cost.chunked->files_from_chunks) + " files + entries " +
                std::to_string(cost.chunked->entry_bytes) + " + chunk index " +
                std::to_string(cost.chunked->index_bytes) + " + central directory " +
                std::to_string(cost.directory_bytes) + ")\n";
    }
    return text;
}

nlohmann::ordered_json update_cost_json(const UpdateCost& cost) {
    nlohmann::ordered_json json{{"from_version", cost.from_version},
                                {"to_version", cost.to_version},
                                {"files_changed", cost.files_changed},
                                {"files_added", cost.files_added},
                                {"files_removed", cost.files_removed},
                                {"full_update_bytes", cost.full_update_bytes},
                                {"partial_update_bytes", cost.partial_update_bytes()},
                                {"changed_entry_bytes", cost.changed_entry_bytes},
                                {"directory_bytes", cost.directory_bytes}};
    if (cost.chunked) {
        json["chunked_update_bytes"] = cost.chunked_update_bytes();
        json["files_from_chunks"] = cost.chunked->files_from_chunks;
        json["chunk_bytes"] = cost.chunked->chunk_bytes;
        json["whole_entry_bytes"] = cost.chunked->entry_bytes;
        json["chunk_index_bytes"] = cost.chunked->index_bytes;
    }
    return json;
}

}  // namespace publisher
