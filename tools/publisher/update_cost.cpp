// Update cost between two publications of a client.
#include "publisher/update_cost.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "downloader/chunking/block_match.h"
#include "downloader/chunking/block_table.h"
#include "downloader/update/chunked_files.h"

namespace publisher {
namespace {

// The MD5 a manifest lists for `name`, or empty for entries it does not list (links).
std::string listed_hash(const downloader::Manifest& manifest, const std::string& name) {
    const auto found = manifest.files.find(name);
    return found == manifest.files.end() ? std::string() : found->second.hash.str();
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

// An earlier file's bytes, inflated from the earlier archive (its entry's data as the earlier index places
// it) front to back, holding no more of the file than the piece asked for and what one inflate step gives:
// an earlier file may be far larger than memory.
class EarlierFileReader {
  public:
    EarlierFileReader(int fd, const downloader::ChunkedEntry& entry) : fd_(fd), entry_(entry) {
        ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    }
    ~EarlierFileReader() {
        if (ready_) inflateEnd(&stream_);
    }
    EarlierFileReader(const EarlierFileReader&) = delete;
    EarlierFileReader& operator=(const EarlierFileReader&) = delete;

    // The bytes [offset, offset + length) of the file, asked for at offsets that never go back; nothing when
    // they lie past the file's end or cannot be read.
    std::optional<std::span<const std::uint8_t>> bytes(std::uint64_t offset, std::uint32_t length) {
        if (offset < start_ || offset > entry_.size || length > entry_.size - offset) return std::nullopt;
        while (true) {
            const std::uint64_t have_end = start_ + window_.size();
            if (offset >= have_end) {
                window_.clear();
                start_ = have_end;
            } else if (offset > start_) {
                window_.erase(window_.begin(),
                              window_.begin() + static_cast<std::ptrdiff_t>(offset - start_));
                start_ = offset;
            }
            if (offset == start_ && window_.size() >= length)
                return std::span<const std::uint8_t>(window_.data(), length);
            if (!more()) return std::nullopt;
        }
    }

  private:
    // Inflates the next piece onto the window's end; false at the data's end or on an error.
    bool more() {
        if (!ready_ || done_) return false;
        std::array<std::uint8_t, 1 << 16> out{};
        stream_.next_out = out.data();
        stream_.avail_out = static_cast<uInt>(out.size());
        while (stream_.avail_out == out.size()) {
            if (stream_.avail_in == 0) {
                if (read_ >= entry_.compressed_size) return false;
                const std::size_t want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(in_.size(), entry_.compressed_size - read_));
                const ssize_t got =
                    ::pread(fd_, in_.data(), want, static_cast<off_t>(entry_.data_offset + read_));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                read_ += static_cast<std::uint64_t>(got);
                stream_.next_in = in_.data();
                stream_.avail_in = static_cast<uInt>(got);
            }
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END) done_ = true;
            if (status != Z_OK && status != Z_STREAM_END) return false;
            if (done_) break;
        }
        const std::size_t produced = out.size() - stream_.avail_out;
        window_.insert(window_.end(), out.data(), out.data() + produced);
        return produced > 0;
    }

    int fd_;
    const downloader::ChunkedEntry& entry_;
    z_stream stream_{};
    bool ready_ = false;
    bool done_ = false;
    std::array<std::uint8_t, 1 << 16> in_{};
    std::uint64_t read_ = 0;
    std::uint64_t start_ = 0;
    std::vector<std::uint8_t> window_;
};

// A place in an earlier file where a block of the new one may lie, and whether its bytes are that block's.
struct EarlierProbe {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    downloader::BlockDigest digest{};
    bool matches = false;
};

// Settles every probe of one earlier file in one pass over it.
void settle_probes(int fd, const downloader::ChunkedEntry& entry, std::vector<EarlierProbe*> probes) {
    std::ranges::sort(probes, {}, [](const EarlierProbe* probe) { return probe->offset; });
    EarlierFileReader reader(fd, entry);
    for (EarlierProbe* probe : probes) {
        const auto bytes = reader.bytes(probe->offset, probe->length);
        probe->matches = bytes && downloader::block_digest(*bytes) == probe->digest;
    }
}

// Where the earlier copies hold a chunk: the earlier file (by entry name) and the offset there. The first
// file cut that holds it wins, as in a launcher.
struct EarlierChunk {
    std::string_view source;
    std::uint64_t offset = 0;
};

// A changed file built from chunks: per chunk of its entry in the new index, where the earlier copies hold
// it.
struct BuiltTarget {
    const downloader::ChunkedEntry* entry = nullptr;
    std::size_t first_chunk = 0;
    std::string_view own_source;
    std::vector<std::optional<EarlierChunk>> local;
};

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
    std::map<downloader::ChunkDigest, EarlierChunk> at_hand;
    std::map<std::string_view, std::uint64_t> source_sizes;
    std::set<std::string_view> cut;
    std::set<std::string_view> built;
    std::vector<BuiltTarget> targets;
    std::size_t chunks_before = 0;
    for (const auto& entry : after.entries) {
        const std::size_t first_chunk = chunks_before;
        chunks_before += entry.chunks.size();
        if (!changed.contains(entry.name)) continue;
        const auto wanted = next.manifest.files.find(entry.name);
        if (wanted == next.manifest.files.end() || wanted->second.size != entry.size) continue;
        std::string_view own;
        if (const auto same = earlier_path_of.find(wanted->second.hash.str());
            same != earlier_path_of.end()) {
            // A copy of this very content: cut, it gives every chunk of the new file.
            own = same->second;
            if (cut.insert(own).second) {
                source_sizes[own] = entry.size;
                for (const auto& chunk : entry.chunks)
                    at_hand.emplace(chunk.digest, EarlierChunk{own, chunk.offset});
            }
        } else if (previous.manifest.files.contains(entry.name)) {
            // The earlier file at this path; one the earlier index does not cover counts as no help.
            const auto old = earlier_chunks.find(entry.name);
            own = old != earlier_chunks.end() ? old->second->name : std::string_view(entry.name);
            if (cut.insert(own).second && old != earlier_chunks.end()) {
                source_sizes[own] = old->second->size;
                for (const auto& chunk : old->second->chunks)
                    at_hand.emplace(chunk.digest, EarlierChunk{own, chunk.offset});
            }
        } else {
            continue;
        }
        BuiltTarget target{&entry, first_chunk, own, {}};
        std::size_t matched = 0;
        for (const auto& chunk : entry.chunks) {
            const auto found = at_hand.find(chunk.digest);
            target.local.push_back(found == at_hand.end() ? std::nullopt : std::optional(found->second));
            matched += found == at_hand.end() ? 0 : 1;
        }
        // Nothing in common: the launcher fetches the entry whole.
        if (matched == 0) continue;
        built.insert(entry.name);
        ++cost.files_from_chunks;
        targets.push_back(std::move(target));
    }
    std::ranges::sort(targets, {}, [](const BuiltTarget& target) { return target.entry->data_offset; });

    // The block groups describing the missing chunks, read when the block file is at hand and checks.
    std::map<std::size_t, std::vector<downloader::ChunkBlocks>> tables;
    if (after.blocks) {
        const downloader::IndexedBlocks& blocks = *after.blocks;
        std::set<std::size_t> groups;
        for (const auto& target : targets)
            for (std::size_t c = 0; c < target.local.size(); ++c)
                if (!target.local[c])
                    groups.insert(downloader::block_group_of(blocks, target.first_chunk + c));
        const auto in_order = downloader::chunks_in_index_order(after);
        for (const std::size_t group : groups) {
            if (group >= blocks.groups.size()) continue;
            const auto& stated = blocks.groups[group];
            cost.block_group_bytes += stated.length;
            if (stated.offset > next.block_file.size() ||
                stated.length > next.block_file.size() - stated.offset)
                continue;
            auto read = downloader::read_block_group(
                std::string_view(next.block_file)
                    .substr(static_cast<std::size_t>(stated.offset), stated.length),
                after, group, in_order);
            if (read) tables.emplace(group, std::move(*read));
        }
    }
    // The places each missing block may lie at in the earlier files, settled afterwards in one pass over each
    // file; per missing chunk with a table, its blocks and their probes (two at most, front first).
    std::deque<EarlierProbe> probes;
    std::map<std::string_view, std::vector<EarlierProbe*>> probes_of;
    struct MissingBlock {
        const downloader::IndexedBlock* block = nullptr;
        std::array<EarlierProbe*, 2> probes{};
    };
    struct MissingChunk {
        const downloader::IndexedChunk* chunk = nullptr;
        std::vector<MissingBlock> blocks;
    };
    std::vector<MissingChunk> missing_chunks;
    // The compressed spans to fetch, in archive order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    // The earlier files a run looks into, numbered as the launcher numbers its sources.
    std::vector<std::string_view> sources;
    std::map<std::string_view, std::size_t> source_numbers;
    auto source_number = [&](std::string_view name) {
        const auto [at, added] = source_numbers.try_emplace(name, sources.size());
        if (added) sources.push_back(name);
        return at->second;
    };
    const auto source_size = [&](std::size_t source) { return source_sizes[sources[source]]; };
    for (const auto& target : targets) {
        const auto& chunks = target.entry->chunks;
        std::vector<std::optional<downloader::LocalChunkPlace>> local;
        local.reserve(target.local.size());
        for (const auto& earlier : target.local) {
            local.push_back(earlier ? std::optional(downloader::LocalChunkPlace{
                                          source_number(earlier->source), earlier->offset})
                                    : std::nullopt);
        }
        const std::size_t own = source_number(target.own_source);
        for (const auto& [first, c, run] : downloader::missing_runs(chunks, local, own, source_size)) {
            for (std::size_t missing = first; missing < c; ++missing) {
                const auto& chunk = chunks[missing];
                const std::size_t number = target.first_chunk + missing;
                const downloader::ChunkBlocks* chunk_blocks = nullptr;
                if (after.blocks) {
                    const auto table = tables.find(downloader::block_group_of(*after.blocks, number));
                    const std::size_t within = number % after.blocks->group_chunks;
                    if (table != tables.end() && within < table->second.size())
                        chunk_blocks = &table->second[within];
                }
                MissingChunk wanted{&chunk, {}};
                if (chunk_blocks != nullptr) {
                    for (const auto& block : *chunk_blocks) {
                        MissingBlock entry{&block, {}};
                        const auto places =
                            downloader::block_places(run, chunk.offset + block.offset, block.length);
                        for (std::size_t p = 0; p < places.size(); ++p) {
                            if (!places[p]) continue;
                            const std::string_view source = sources[places[p]->source];
                            if (!earlier_chunks.contains(source)) continue;
                            EarlierProbe& probe = probes.emplace_back(
                                EarlierProbe{places[p]->offset, block.length, block.digest});
                            probes_of[source].push_back(&probe);
                            entry.probes[p] = &probe;
                        }
                        wanted.blocks.push_back(entry);
                    }
                }
                missing_chunks.push_back(std::move(wanted));
            }
        }
    }
    if (previous.archive_file) {
        for (const auto& [source, source_probes] : probes_of)
            settle_probes(previous.archive_file->get(), *earlier_chunks.at(source), source_probes);
    }
    for (const auto& missing : missing_chunks) {
        const auto& chunk = *missing.chunk;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> fetched;
        std::size_t found = 0;
        for (const auto& [block, block_probes] : missing.blocks) {
            if (std::ranges::any_of(block_probes,
                                    [](const EarlierProbe* probe) { return probe && probe->matches; })) {
                ++found;
            } else {
                fetched.emplace_back(chunk.compressed_offset + block->compressed_offset,
                                     block->compressed_length);
            }
        }
        if (found == 0) {
            pieces.emplace_back(chunk.compressed_offset, chunk.compressed_length);
        } else {
            pieces.insert(pieces.end(), fetched.begin(), fetched.end());
        }
    }
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto [offset, length] = pieces[i];
        const bool joined = i > 0 && offset >= end && offset - end <= downloader::kChunkMergeGap;
        cost.chunk_bytes += length + (joined ? offset - end : 0);
        end = offset + length;
    }
    for (const auto& name : changed)
        if (!built.contains(name)) cost.entry_bytes += spans.at(name);
    return cost;
}

}  // namespace

std::uint64_t UpdateCost::chunked_update_bytes() const {
    if (!chunked) return 0;
    return chunked->chunk_bytes + chunked->block_group_bytes + chunked->entry_bytes + chunked->index_bytes +
           directory_bytes;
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
                std::to_string(cost.chunked->files_from_chunks) + " files + block tables " +
                std::to_string(cost.chunked->block_group_bytes) + " + entries " +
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
        json["block_group_bytes"] = cost.chunked->block_group_bytes;
        json["whole_entry_bytes"] = cost.chunked->entry_bytes;
        json["chunk_index_bytes"] = cost.chunked->index_bytes;
    }
    return json;
}

}  // namespace publisher
