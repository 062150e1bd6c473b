// Planning and building files from chunks: cut the local sources, match by digest, fetch the rest in
// archive order and write each file front to back into its replacement.
#include "downloader/update/chunked_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <unordered_map>

#include "downloader/archive/extract_zip.h"
#include "downloader/chunking/block_match.h"
#include "downloader/chunking/block_table.h"
#include "downloader/chunking/chunk_inflate.h"
#include "downloader/chunking/content_cutter.h"
#include "downloader/chunking/file_chunks.h"
#include "downloader/files/output_file.h"
#include "downloader/files/replacement_file.h"
#include "downloader/inventory/background_md5.h"
#include "downloader/inventory/md5.h"
#include "downloader/inventory/sha256.h"
#include "downloader/update/partial_plan.h"
#include "runtime/task_pool.h"

namespace downloader {
namespace {

constexpr std::uint16_t deflate_method = 8;
constexpr std::uint16_t encrypted_flag = 1;
// Fetched pieces wait for the builder's thread at most this many at a time, each holding its compressed
// bytes.
constexpr std::size_t pieces_ahead = 16;
// Threads that look for the blocks of missing chunks in the local sources.
constexpr std::size_t lookup_workers = 3;

// A digest is already evenly spread, so its first bytes serve as the hash value. Keys that share
// those bytes are still told apart, because the map compares whole digests. The digest must be at
// least as long as a size_t.
struct DigestHash {
    std::size_t operator()(const ChunkDigest& digest) const {
        std::size_t value = 0;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

using LocalChunk = LocalChunkPlace;

// A block of a missing chunk: copied from a local source when one holds it, else fetched.
struct BlockPart {
    // Within the chunk.
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::optional<LocalChunk> local;
    // Absolute in the archive.
    std::uint64_t compressed_offset = 0;
    std::uint32_t compressed_length = 0;
    BlockDigest digest{};
};

struct Target {
    std::string path;
    ChunkedEntry indexed;
    ManifestEntry expected;
    // The directory entry this file comes from.
    std::size_t entry = 0;
    std::uint8_t host = 0;
    std::uint32_t attributes = 0;
    // Per chunk of `indexed`: where a local copy lies, if any.
    std::vector<std::optional<LocalChunk>> local;
    // The number of the entry's first chunk, counting chunks in index order across all entries.
    std::size_t first_chunk = 0;
    // The source the file is built from (the earlier file at its path, or a copy of its content).
    std::size_t own_source = 0;
    // Per chunk, when the block file refined it: its blocks, some of them local (empty for the others, and
    // for all when no chunk was refined).
    std::vector<std::vector<BlockPart>> blocks;
};

// A piece's `block` when it is a whole chunk.
constexpr std::size_t whole_chunk = static_cast<std::size_t>(-1);

// Compressed bytes to fetch: a chunk of a target, or one block of it.
struct RemotePiece {
    std::size_t target = 0;
    std::size_t chunk = 0;
    std::size_t block = whole_chunk;
    std::uint64_t compressed_offset = 0;
    std::uint32_t compressed_length = 0;
};

std::unexpected<std::string> fetch_failed(const std::string& why) {
    return runtime::fail(std::string(kChunkIndexFetchError) + why);
}

// Loops over short reads and interrupted calls. The end of the file before `out` is full is a
// failure, as happens when a source has shrunk since it was cut.
bool read_whole(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t have = 0;
    while (have < out.size()) {
        const ssize_t got =
            ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

struct ChunkedFiles::State {
    std::vector<UniqueFd> sources;
    // The size of each source when it was cut.
    std::vector<std::uint64_t> source_sizes;
    // In archive order.
    std::vector<Target> targets;
    // The pieces to fetch, in archive order.
    std::vector<RemotePiece> remote;
    // Ranges to request, which may include small gaps between chunks; build() drops the gap bytes.
    std::vector<ByteRange> ranges;
    // Equals the summed lengths of `ranges`, gaps included, and so may exceed what the chunks
    // alone hold.
    std::uint64_t fetch_bytes = 0;
};

ChunkedFiles::ChunkedFiles() : state_(std::make_unique<State>()) {}
ChunkedFiles::~ChunkedFiles() = default;
ChunkedFiles::ChunkedFiles(ChunkedFiles&&) noexcept = default;
ChunkedFiles& ChunkedFiles::operator=(ChunkedFiles&&) noexcept = default;

// Tests what the manifest says before anything is requested, then status, size and digests of the
// body, and parses only a body that passed them all. Failures come back as text and leave nothing
// behind.
runtime::Result<ChunkIndex> fetch_chunk_index(HttpClient& client, std::string_view cdn_base,
                                              const Manifest& manifest) {
    if (!manifest.chunk_index) return fetch_failed("the manifest names none");
    const ArchiveEntry& named = *manifest.chunk_index;
    // The name becomes one path segment of the URL, so separators and the dot names, which would
    // lead to another folder, are refused.
    if (named.name.empty() || named.name.find_first_of("/\\") != std::string::npos || named.name == "." ||
        named.name == "..") {
        return fetch_failed("its name is not a plain file name");
    }
    // Refused before the request, so an oversized index is never downloaded; the client's own
    // document limit applies as well as the fixed one.
    if (named.size > kMaxChunkIndexSize || named.size > client.options().document_limit)
        return fetch_failed("the manifest gives it " + std::to_string(named.size) + " bytes");
    if (manifest.sha256_required && named.sha256.empty())
        return fetch_failed("the manifest gives no SHA-256");
    const std::string url = std::string(cdn_base) + "/" + named.name + "?hash=" + named.hash;
    auto response = client.get_document(url);
    if (response.result.outcome != HttpOutcome::completed || !response.result.head)
        return fetch_failed(response.result.error.empty() ? "stopped" : response.result.error);
    if (response.result.head->status != 200)
        return fetch_failed("HTTP " + status_text(response.result.head->status));
    if (response.body.size() != named.size)
        return fetch_failed(std::to_string(response.body.size()) + " bytes instead of " +
                            std::to_string(named.size));
    Md5 md5;
    md5.update(response.body);
    if (md5.finish() != named.hash) return fetch_failed("its MD5 is not the manifest's");
    if (manifest.sha256_required) {
        Sha256 sha256;
        sha256.update(response.body);
        if (sha256.finish() != named.sha256) return fetch_failed("its SHA-256 is not the manifest's");
    }
    auto index = read_chunk_index(response.body);
    if (!index) return runtime::fail(index.error());
    // The digests prove only that this is the index the manifest names. Its offsets are useful
    // only for an archive of the same size.
    if (index->archive_size != manifest.archive.size) return fetch_failed("it indexes another archive");
    return index;
}

runtime::Status check_index_against_directory(const ChunkIndex& index,
                                              const std::vector<ZipDirectoryEntry>& entries,
                                              const std::vector<ZipEntrySpan>& spans) {
    std::unordered_map<std::string_view, std::size_t> by_name;
    for (std::size_t i = 0; i < entries.size(); ++i) by_name[entries[i].name] = i;
    for (const auto& indexed : index.entries) {
        const auto found = by_name.find(indexed.name);
        if (found == by_name.end()) return runtime::fail("the archive has no entry " + indexed.name);
        const ZipDirectoryEntry& entry = entries[found->second];
        const ZipEntrySpan& span = spans[found->second];
        if (entry.method != deflate_method || (entry.flags & encrypted_flag) != 0)
            return runtime::fail(indexed.name + " is not plain Deflate in the archive");
        if (entry.size != indexed.size || entry.compressed_size != indexed.compressed_size)
            return runtime::fail("the archive gives " + indexed.name + " other sizes");
        const std::uint64_t earliest =
            entry.local_header_offset + kZipLocalHeaderSize + entry.stored_name().size();
        if (indexed.data_offset < earliest || indexed.data_offset - span.offset > span.length ||
            indexed.compressed_size > span.length - (indexed.data_offset - span.offset)) {
            return runtime::fail("the chunks of " + indexed.name + " lie outside its entry");
        }
    }
    return {};
}

bool index_suffices(const ChunkIndex& index, const Manifest& manifest, const FileMap& local_files,
                    const std::set<std::string>& needed) {
    if (!index.directory || index.directory->other_entries != 0) return false;
    std::unordered_map<std::string, const ChunkedEntry*> by_path;
    for (const auto& entry : index.entries) {
        std::string path = entry_install_path(entry.name);
        // A path written twice is left to the directory, which tells which entry comes last.
        if (path.empty() || !by_path.emplace(std::move(path), &entry).second) return false;
    }
    std::set<std::string> local_digests;
    for (const auto& [path, local] : local_files) local_digests.insert(local.hash.str());
    for (const auto& path : needed) {
        const auto covered = by_path.find(path);
        const auto expected = manifest.files.find(path);
        if (covered == by_path.end() || expected == manifest.files.end() ||
            covered->second->size != expected->second.size) {
            return false;
        }
        if (!local_files.contains(path) && !local_digests.contains(expected->second.hash.str())) return false;
    }
    return true;
}

std::vector<ZipDirectoryEntry> indexed_entries(const ChunkIndex& index) {
    std::vector<ZipDirectoryEntry> entries;
    for (const auto& indexed : index.entries) {
        ZipDirectoryEntry entry;
        entry.name = indexed.name;
        entry.raw_name = indexed.name;
        entry.method = deflate_method;
        entry.compressed_size = indexed.compressed_size;
        entry.size = indexed.size;
        entry.host = indexed.host;
        entry.external_attributes = indexed.external_attributes;
        entries.push_back(std::move(entry));
    }
    return entries;
}

ChunkedFiles ChunkedFiles::plan(const ChunkIndex& index, const std::vector<ZipDirectoryEntry>& entries,
                                const std::function<std::string(const ZipDirectoryEntry&)>& install_path,
                                const Manifest& manifest, const FileMap& local_files,
                                const std::set<std::string>& needed, const FolderHandle& install) {
    ChunkedFiles files;
    State& state = *files.state_;
    // The last entry of a path is the one whose content stays after full extraction.
    std::unordered_map<std::string, std::size_t> writer;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string path = install_path(entries[i]);
        if (!path.empty()) writer[std::move(path)] = i;
    }
    std::unordered_map<std::string_view, std::size_t> by_name;
    for (std::size_t i = 0; i < entries.size(); ++i) by_name[entries[i].name] = i;
    std::unordered_map<std::string, const MapPath*> path_by_digest;
    for (const auto& [path, local] : local_files) path_by_digest.emplace(local.hash, &path);

    std::unordered_map<std::string, std::size_t> source_of_path;
    std::unordered_map<ChunkDigest, LocalChunk, DigestHash> chunk_at;
    // Cuts a source once; answers false when it cannot be read.
    auto add_source = [&](const std::string& path) {
        if (source_of_path.contains(path)) return true;
        const auto local = local_files.find(path);
        if (local == local_files.end()) return false;
        auto opened = open_regular_file(install, path);
        if (!opened) return false;
        auto chunks = cut_file_chunks(opened->get(), local->second.size);
        if (!chunks) return false;
        const std::size_t source = state.sources.size();
        state.sources.push_back(std::move(*opened));
        state.source_sizes.push_back(local->second.size);
        source_of_path[path] = source;
        for (const auto& chunk : *chunks) chunk_at.emplace(chunk.digest, LocalChunk{source, chunk.offset});
        return true;
    };

    std::size_t chunks_before = 0;
    for (const auto& indexed : index.entries) {
        const std::size_t first_chunk = chunks_before;
        chunks_before += indexed.chunks.size();
        // Find the install path this entry writes, if it is the path's last writer.
        const auto named = by_name.find(indexed.name);
        if (named == by_name.end()) continue;
        const ZipDirectoryEntry* entry_at = &entries[named->second];
        const std::string path = install_path(*entry_at);
        const auto last = writer.find(path);
        if (path.empty() || last == writer.end() || last->second != named->second) continue;
        if (!needed.contains(path)) continue;
        const auto expected = manifest.files.find(path);
        if (expected == manifest.files.end() || expected->second.size != indexed.size) continue;
        // A copy of the wanted content elsewhere supplies every chunk; else the old file at this path.
        bool sourced = false;
        std::string source_path;
        if (auto same = path_by_digest.find(expected->second.hash); same != path_by_digest.end()) {
            sourced = add_source(*same->second);
            source_path = *same->second;
        }
        if (!sourced) {
            sourced = add_source(path);
            source_path = path;
        }
        if (!sourced) continue;

        Target target{path,
                      indexed,
                      expected->second,
                      named->second,
                      entry_at->host,
                      entry_at->external_attributes,
                      {},
                      first_chunk,
                      source_of_path.at(source_path),
                      {}};
        std::size_t matched = 0;
        for (const auto& chunk : indexed.chunks) {
            const auto found = chunk_at.find(chunk.digest);
            if (found == chunk_at.end()) {
                target.local.emplace_back();
            } else {
                target.local.emplace_back(found->second);
                ++matched;
            }
        }
        // Nothing in common: the entry fetched whole costs the same and is simpler.
        if (matched == 0) continue;
        state.targets.push_back(std::move(target));
    }
    std::ranges::sort(state.targets, {}, [](const Target& target) { return target.indexed.data_offset; });
    plan_fetches(state);
    return files;
}

void ChunkedFiles::plan_fetches(State& state) {
    state.remote.clear();
    state.ranges.clear();
    state.fetch_bytes = 0;
    auto add = [&](const RemotePiece& piece) {
        state.remote.push_back(piece);
        state.fetch_bytes += piece.compressed_length;
        if (!state.ranges.empty()) {
            auto& last = state.ranges.back();
            const std::uint64_t end = last.first + *last.length;
            if (piece.compressed_offset >= end && piece.compressed_offset - end <= kChunkMergeGap) {
                state.fetch_bytes += piece.compressed_offset - end;
                last.length = piece.compressed_offset + piece.compressed_length - last.first;
                return;
            }
        }
        state.ranges.push_back(ByteRange::span(piece.compressed_offset, piece.compressed_length));
    };
    for (std::size_t t = 0; t < state.targets.size(); ++t) {
        const Target& target = state.targets[t];
        for (std::size_t c = 0; c < target.local.size(); ++c) {
            if (target.local[c]) continue;
            const auto& chunk = target.indexed.chunks[c];
            if (!target.blocks.empty() && !target.blocks[c].empty()) {
                const auto& parts = target.blocks[c];
                for (std::size_t b = 0; b < parts.size(); ++b) {
                    if (!parts[b].local)
                        add(RemotePiece{t, c, b, parts[b].compressed_offset, parts[b].compressed_length});
                }
                continue;
            }
            add(RemotePiece{t, c, whole_chunk, chunk.compressed_offset, chunk.compressed_length});
        }
    }
}

std::vector<ByteRange> ChunkedFiles::block_group_ranges(const ChunkIndex& index) const {
    std::vector<ByteRange> ranges;
    if (!index.blocks) return ranges;
    const IndexedBlocks& blocks = *index.blocks;
    std::set<std::size_t> groups;
    for (const auto& target : state_->targets) {
        for (std::size_t c = 0; c < target.local.size(); ++c) {
            if (!target.local[c]) groups.insert(block_group_of(blocks, target.first_chunk + c));
        }
    }
    for (const std::size_t group : groups) {
        if (group >= blocks.groups.size()) continue;
        const IndexedBlockGroup& stated = blocks.groups[group];
        // Groups lie back to back: neighbours are asked for as one span.
        if (!ranges.empty() && ranges.back().first + *ranges.back().length == stated.offset) {
            *ranges.back().length += stated.length;
        } else {
            ranges.push_back(ByteRange::span(stated.offset, stated.length));
        }
    }
    return ranges;
}

std::uint64_t ChunkedFiles::refine_with_blocks(const ChunkIndex& index, const BlockGroupFetch& fetch) {
    State& state = *state_;
    if (!index.blocks) return 0;
    const IndexedBlocks& blocks = *index.blocks;
    const auto ranges = block_group_ranges(index);
    if (ranges.empty()) return 0;

    // The groups' bytes as they arrive; each is read once it is whole.
    std::unordered_map<std::size_t, std::vector<ChunkBlocks>> tables;
    const auto in_order = chunks_in_index_order(index);
    std::string arriving;
    std::size_t group = 0;
    std::uint64_t received = 0;
    auto on_bytes = [&](std::uint64_t offset, std::string_view bytes) {
        received += bytes.size();
        while (!bytes.empty()) {
            while (group < blocks.groups.size() &&
                   blocks.groups[group].offset + blocks.groups[group].length <= offset)
                ++group;
            if (group == blocks.groups.size()) return true;
            const IndexedBlockGroup& stated = blocks.groups[group];
            if (offset < stated.offset) {
                const std::uint64_t skip = std::min<std::uint64_t>(bytes.size(), stated.offset - offset);
                bytes.remove_prefix(static_cast<std::size_t>(skip));
                offset += skip;
                continue;
            }
            // Bytes of the group not from its start (a group asked for whole arrives from its start).
            if (offset != stated.offset + arriving.size()) return false;
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size(), stated.length - arriving.size()));
            arriving.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            offset += take;
            if (arriving.size() == stated.length) {
                // A group that does not check leaves its chunks to be fetched whole.
                if (auto read = read_block_group(arriving, index, group, in_order))
                    tables.emplace(group, std::move(*read));
                arriving.clear();
                ++group;
            }
        }
        return true;
    };
    // A fetch that fails leaves the groups not yet whole, and so their chunks, to be fetched whole.
    if (auto fetched = fetch(ranges, on_bytes); !fetched)
        std::cerr << "blocks not used: " << fetched.error() << '\n';

    // Each missing chunk a checked group describes is looked for block by block; the chunks are independent,
    // so a few threads share them (each writes only its chunk's slot).
    struct Lookup {
        Target* target = nullptr;
        std::size_t chunk = 0;
        BlockRun run;
        const ChunkBlocks* blocks = nullptr;
    };
    std::vector<Lookup> lookups;
    for (auto& target : state.targets) {
        const auto& chunks = target.indexed.chunks;
        const auto source_size = [&](std::size_t source) { return state.source_sizes[source]; };
        for (const auto& [first, c, run] :
             missing_runs(chunks, target.local, target.own_source, source_size)) {
            for (std::size_t missing = first; missing < c; ++missing) {
                const std::size_t number = target.first_chunk + missing;
                const auto table = tables.find(block_group_of(blocks, number));
                const std::size_t within = number % blocks.group_chunks;
                if (table == tables.end() || within >= table->second.size()) continue;
                if (target.blocks.empty()) target.blocks.resize(chunks.size());
                lookups.push_back(Lookup{&target, missing, run, &table->second[within]});
            }
        }
    }
    auto look_up = [&state](const Lookup& lookup, std::vector<std::uint8_t>& local) {
        const IndexedChunk& chunk = lookup.target->indexed.chunks[lookup.chunk];
        std::vector<BlockPart> parts;
        std::size_t found = 0;
        for (const auto& block : *lookup.blocks) {
            BlockPart part{block.offset,
                           block.length,
                           std::nullopt,
                           chunk.compressed_offset + block.compressed_offset,
                           block.compressed_length,
                           block.digest};
            const auto bytes = std::span(local).first(block.length);
            for (const auto& place : block_places(lookup.run, chunk.offset + block.offset, block.length)) {
                if (!place || !read_whole(state.sources[place->source].get(), place->offset, bytes) ||
                    block_digest(bytes) != block.digest)
                    continue;
                part.local = LocalChunk{place->source, place->offset};
                ++found;
                break;
            }
            parts.push_back(part);
        }
        // With no block at hand the chunk is fetched whole: the same bytes, one piece.
        if (found > 0) lookup.target->blocks[lookup.chunk] = std::move(parts);
    };
    {
        runtime::TaskPool pool(lookup_workers);
        const std::size_t per_task = lookups.size() / (lookup_workers * 4) + 1;
        for (std::size_t from = 0; from < lookups.size(); from += per_task) {
            pool.submit([&, from] {
                std::vector<std::uint8_t> local(kMaxBlockLength);
                for (std::size_t i = from; i < std::min(lookups.size(), from + per_task); ++i)
                    look_up(lookups[i], local);
            });
        }
        pool.wait_idle();
    }
    plan_fetches(state);
    return received;
}

std::vector<std::string> ChunkedFiles::paths() const {
    std::vector<std::string> paths;
    for (const auto& target : state_->targets) paths.push_back(target.path);
    return paths;
}

const std::vector<ByteRange>& ChunkedFiles::ranges() const {
    return state_->ranges;
}

std::uint64_t ChunkedFiles::fetch_bytes() const {
    return state_->fetch_bytes;
}

namespace {

// Where a built file goes: opened at its first byte, then either kept whole or dropped.
class BuiltFileSink {
  public:
    virtual ~BuiltFileSink() = default;
    virtual bool open(const Target& target) = 0;
    virtual bool write(std::string_view bytes) = 0;
    // The file checked whole (its digests given): puts it where it belongs; false when that fails.
    virtual bool keep(const Target& target, const std::string& md5, const std::string& sha256) = 0;
    // Forgets whatever was written of the file being built.
    virtual void drop() = 0;
};

// Each file beside its install path, renamed over it once it checks.
class InPlaceSink final : public BuiltFileSink {
  public:
    InPlaceSink(const FolderHandle& install, KnownDigests* known) : install_(install), known_(known) {}

    bool open(const Target& target) override {
        const std::string& path = target.path;
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            auto folder = install_.make_folders(path.substr(0, slash));
            if (!folder) return false;
            folder_.emplace(std::move(*folder));
        }
        auto created = ReplacementFile::create(folder_ ? *folder_ : install_,
                                               slash == std::string::npos ? path : path.substr(slash + 1));
        if (!created) return false;
        file_.emplace(std::move(*created));
        return true;
    }

    bool write(std::string_view bytes) override { return file_->write(bytes).has_value(); }

    bool keep(const Target& target, const std::string& md5, const std::string& sha256) override {
        if (auto mode = entry_mode(target.host, target.attributes)) file_->set_mode(game_file_mode(*mode));
        // The status of exactly the file the rename puts in place, with the bytes digested before.
        const auto placed = file_->status();
        const bool committed = file_->commit().has_value();
        if (committed && known_ != nullptr && placed) known_->record(*placed, md5, sha256);
        drop();
        return committed;
    }

    void drop() override {
        file_.reset();
        folder_.reset();
    }

  private:
    const FolderHandle& install_;
    KnownDigests* known_;
    std::optional<FolderHandle> folder_;
    std::optional<ReplacementFile> file_;
};

void put_le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// Each file appended to an archive as a stored entry (local header, then the bytes as they are); a file that
// does not check is cut off again.
class StagedSink final : public BuiltFileSink {
  public:
    StagedSink(OutputFile& archive, std::uint64_t offset, const std::vector<ZipDirectoryEntry>& entries)
        : archive_(archive), offset_(offset), entries_(entries) {}

    bool open(const Target& target) override {
        start_ = offset_;
        if (write(stored_local_header(entries_[target.entry]))) return true;
        drop();
        return false;
    }

    bool write(std::string_view bytes) override {
        if (!archive_.write(bytes)) return false;
        offset_ += bytes.size();
        return true;
    }

    bool keep(const Target& target, const std::string&, const std::string&) override {
        staged_.push_back(StagedChunkedFile{target.path, target.entry, start_});
        return true;
    }

    void drop() override {
        if (::ftruncate(archive_.fd(), static_cast<off_t>(start_)) != 0 ||
            ::lseek(archive_.fd(), static_cast<off_t>(start_), SEEK_SET) < 0) {
            broken_ = true;
        }
        offset_ = start_;
    }

    std::vector<StagedChunkedFile> staged() { return std::move(staged_); }
    std::uint64_t offset() const { return offset_; }
    // A dropped file could not be cut off: the archive holds bytes no entry accounts for.
    bool broken() const { return broken_; }

  private:
    OutputFile& archive_;
    std::uint64_t offset_;
    std::uint64_t start_ = 0;
    const std::vector<ZipDirectoryEntry>& entries_;
    std::vector<StagedChunkedFile> staged_;
    bool broken_ = false;
};

// Writes the planned files front to back, each chunk as soon as it is known. A fetched chunk decodes with the
// last window of the file written before it, so the builder takes everything in file order on one thread.
class FileBuilder {
  public:
    FileBuilder(std::vector<Target>& targets, std::vector<UniqueFd>& sources, BuiltFileSink& sink,
                bool sha256)
        : targets_(targets),
          sources_(sources),
          sink_(sink),
          sha256_(sha256),
          history_(kInflateDictionarySize + kChunkMaxSize) {}

    // Writes everything before `piece` (all of it local), then `piece` from its compressed bytes.
    void fetched(const RemotePiece& piece, std::span<const std::uint8_t> compressed) {
        run(&piece, compressed);
    }

    // Writes whatever is left: local bytes only.
    void finish_all() {
        finishing_ = true;
        run(nullptr, {});
    }

    std::set<std::string> placed() { return std::move(placed_); }

  private:
    // The bytes of the current chunk, right after the window of the file in front of it.
    std::span<std::uint8_t> chunk_area(std::uint32_t length) {
        return std::span(history_).subspan(kInflateDictionarySize, length);
    }
    // The up to 32 KiB of the file in front of the byte at `offset` of the current chunk.
    std::span<const std::uint8_t> dictionary(std::uint32_t offset) const {
        const std::size_t length = std::min(kInflateDictionarySize, window_ + offset);
        return std::span(history_).subspan(kInflateDictionarySize + offset - length, length);
    }

    void run(const RemotePiece* piece, std::span<const std::uint8_t> compressed) {
        while (next_target_ < targets_.size()) {
            Target& current = targets_[next_target_];
            if (next_chunk_ == current.local.size()) {
                finish();
                continue;
            }
            const auto& indexed = current.indexed.chunks[next_chunk_];
            const auto bytes = chunk_area(indexed.length);
            if (const auto& local = current.local[next_chunk_]) {
                // A source changed since it was cut shows in the whole file's digest.
                if (!failed_ && !read_whole(sources_[local->source].get(), local->offset, bytes))
                    failed_ = true;
                complete_chunk(indexed.length);
                continue;
            }
            if (!current.blocks.empty() && !current.blocks[next_chunk_].empty()) {
                // The chunk from its blocks, local ones copied, fetched ones decoded in turn.
                const auto& parts = current.blocks[next_chunk_];
                while (next_block_ < parts.size()) {
                    const BlockPart& part = parts[next_block_];
                    const auto out = bytes.subspan(part.offset, part.length);
                    if (part.local) {
                        // Neighbouring blocks that lie side by side in one source are read at once.
                        std::size_t last = next_block_ + 1;
                        while (last < parts.size() && parts[last].local &&
                               parts[last].local->source == part.local->source &&
                               parts[last].local->offset ==
                                   parts[last - 1].local->offset + parts[last - 1].length)
                            ++last;
                        const std::uint32_t length =
                            parts[last - 1].offset + parts[last - 1].length - part.offset;
                        if (!failed_ && !read_whole(sources_[part.local->source].get(), part.local->offset,
                                                    bytes.subspan(part.offset, length)))
                            failed_ = true;
                        next_block_ = last;
                        continue;
                    }
                    if (!takes(piece, next_block_)) return;
                    if (!failed_ && (!inflate_span(compressed, dictionary(part.offset), out) ||
                                     block_digest(out) != part.digest)) {
                        failed_ = true;
                    }
                    piece = nullptr;
                    ++next_block_;
                }
                // Blocks copied from elsewhere in the source prove the chunk only together.
                if (!failed_ && chunk_digest(bytes) != indexed.digest) failed_ = true;
                complete_chunk(indexed.length);
                continue;
            }
            if (!takes(piece, whole_chunk)) return;
            if (!failed_ && !inflate_chunk(compressed, dictionary(0), bytes, indexed.digest)) failed_ = true;
            piece = nullptr;
            complete_chunk(indexed.length);
        }
    }

    // Whether `piece`, handed in, is the fetched piece due now (block `block` of the current chunk). Without
    // a piece the run stops there, to go on with the next one, unless nothing more comes; a piece out of
    // turn, or none when one is due at the end, fails the file.
    bool takes(const RemotePiece* piece, std::size_t block) {
        if (piece == nullptr) {
            if (finishing_) failed_ = true;
            return finishing_;
        }
        if (piece->target != next_target_ || piece->chunk != next_chunk_ || piece->block != block)
            failed_ = true;
        return true;
    }

    // Writes the current chunk and keeps its last bytes as the next one's window.
    void complete_chunk(std::uint32_t length) {
        next_block_ = 0;
        if (!failed_) write(chunk_area(length));
        const std::size_t keep = std::min<std::size_t>(kInflateDictionarySize, window_ + length);
        std::memmove(history_.data() + kInflateDictionarySize - keep,
                     history_.data() + kInflateDictionarySize + length - keep, keep);
        window_ = keep;
        ++next_chunk_;
    }

    void write(std::span<const std::uint8_t> bytes) {
        if (failed_) return;
        if (!open_) {
            if (!sink_.open(targets_[next_target_])) {
                failed_ = true;
                return;
            }
            open_ = true;
            // The digests catch up on their own thread while the next chunks are read, inflated and written.
            try {
                digest_.emplace(sha256_);
            } catch (const std::exception&) {
                failed_ = true;
                return;
            }
        }
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!sink_.write(text)) {
            failed_ = true;
            return;
        }
        digest_->update(text);
    }

    // Checks the target just written whole and hands it on.
    void finish() {
        Target& target = targets_[next_target_];
        const bool complete = !failed_ && open_ && digest_;
        FileDigests digests;
        if (digest_) digests = digest_->finish_digests();
        const std::string& md5 = digests.md5;
        const std::string& sha256 = digests.sha256;
        if (complete && md5 == target.expected.hash && (!sha256_ || sha256 == target.expected.sha256) &&
            sink_.keep(target, md5, sha256)) {
            placed_.insert(target.path);
        } else if (open_) {
            sink_.drop();
        }
        digest_.reset();
        open_ = false;
        failed_ = false;
        window_ = 0;
        ++next_target_;
        next_chunk_ = 0;
    }

    std::vector<Target>& targets_;
    std::vector<UniqueFd>& sources_;
    BuiltFileSink& sink_;
    bool sha256_;
    // The window of the file in front of the current chunk (its last `window_` bytes before
    // kInflateDictionarySize), then the chunk itself.
    std::vector<std::uint8_t> history_;
    std::size_t window_ = 0;
    std::size_t next_target_ = 0;
    std::size_t next_chunk_ = 0;
    std::size_t next_block_ = 0;
    bool finishing_ = false;
    bool failed_ = false;
    bool open_ = false;
    std::optional<BackgroundMd5> digest_;
    std::set<std::string> placed_;
};

// Feeds the fetched bytes of the missing pieces, in archive order, to `builder`; fails when the fetch fails
// or leaves pieces out. The builder runs on a thread of its own, taking the pieces in order, while the next
// ones arrive; at most `pieces_ahead` wait for it.
runtime::Status feed_fetched_pieces(const ChunkedFiles::RangeFetch& fetch,
                                    const std::vector<RemotePiece>& remote, FileBuilder& builder) {
    std::size_t next = 0;
    std::vector<std::uint8_t> arriving;
    std::deque<std::future<void>> waiting;
    // Declared after what its worker uses, so that the worker is done with it first.
    runtime::TaskPool pool(1);
    std::string failure;
    auto on_bytes = [&](std::uint64_t offset, std::string_view bytes) {
        while (!bytes.empty() && next < remote.size()) {
            const RemotePiece& piece = remote[next];
            const std::uint64_t want = piece.compressed_offset + arriving.size();
            if (offset + bytes.size() <= want) return true;  // bytes between pieces, or already held
            if (offset > want) {
                failure = "the server skipped bytes of a chunk";
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(want - offset));
            offset = want;
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size(), piece.compressed_length - arriving.size()));
            arriving.insert(arriving.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes.remove_prefix(take);
            offset += take;
            if (arriving.size() == piece.compressed_length) {
                auto done = std::make_shared<std::promise<void>>();
                waiting.push_back(done->get_future());
                pool.submit([&builder, &piece, done, compressed = std::move(arriving)] {
                    builder.fetched(piece, compressed);
                    done->set_value();
                });
                arriving = {};
                ++next;
                while (waiting.size() > pieces_ahead) {
                    waiting.front().wait();
                    waiting.pop_front();
                }
            }
        }
        return true;
    };
    const auto fetched = fetch(on_bytes);
    // Whatever the fetch brought is written before the builder goes on alone.
    pool.wait_idle();
    if (!fetched) return runtime::fail(failure.empty() ? fetched.error() : failure);
    if (next != remote.size()) return runtime::fail("the server sent fewer bytes than the chunks hold");
    builder.finish_all();
    return {};
}

}  // namespace

std::string stored_local_header(const ZipDirectoryEntry& entry) {
    const bool wide = entry.size >= 0xFFFFFFFF;
    std::string header;
    put_le(header, 0x04034b50, 4);
    put_le(header, wide ? 45 : 20, 2);
    put_le(header, 0x0800, 2);  // the name is UTF-8
    put_le(header, 0, 2);       // stored
    put_le(header, 0, 4);       // time and date
    put_le(header, entry.crc, 4);
    put_le(header, wide ? 0xFFFFFFFF : entry.size, 4);
    put_le(header, wide ? 0xFFFFFFFF : entry.size, 4);
    put_le(header, entry.name.size(), 2);
    put_le(header, wide ? 20 : 0, 2);
    header += entry.name;
    if (wide) {
        put_le(header, 0x0001, 2);
        put_le(header, 16, 2);
        put_le(header, entry.size, 8);
        put_le(header, entry.size, 8);
    }
    return header;
}

runtime::Result<std::set<std::string>> ChunkedFiles::build(const RangeFetch& fetch, const Manifest& manifest,
                                                           const FolderHandle& install, KnownDigests* known) {
    State& state = *state_;
    InPlaceSink sink(install, known);
    FileBuilder builder(state.targets, state.sources, sink, manifest.sha256_required);
    if (auto fed = feed_fetched_pieces(fetch, state.remote, builder); !fed) return runtime::fail(fed.error());
    return builder.placed();
}

runtime::Result<StagedChunkedFiles> ChunkedFiles::stage(const RangeFetch& fetch, const Manifest& manifest,
                                                        const std::vector<ZipDirectoryEntry>& entries,
                                                        OutputFile& archive, std::uint64_t offset) {
    State& state = *state_;
    StagedSink sink(archive, offset, entries);
    FileBuilder builder(state.targets, state.sources, sink, manifest.sha256_required);
    if (auto fed = feed_fetched_pieces(fetch, state.remote, builder); !fed) return runtime::fail(fed.error());
    if (sink.broken()) return runtime::fail("cannot cut a file that did not check off the archive");
    return StagedChunkedFiles{sink.staged(), sink.offset()};
}

std::uint64_t ChunkedFiles::staged_bytes(const std::vector<ZipDirectoryEntry>& entries) const {
    std::uint64_t bytes = 0;
    for (const auto& target : state_->targets)
        bytes += stored_local_header(entries[target.entry]).size() + target.indexed.size;
    return bytes;
}

}  // namespace downloader
