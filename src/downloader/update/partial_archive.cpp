// Directory by suffix range, needed entries by span ranges, and a small archive written around them.
#include "downloader/update/partial_archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <system_error>
#include <variant>

#include "downloader/archive/safe_path.h"
#include "downloader/archive/zip_directory.h"
#include "downloader/files/disk_space.h"
#include "downloader/files/output_file.h"
#include "downloader/files/temp_folder.h"
#include "downloader/net/http_range.h"
#include "downloader/net/parallel_ranges.h"
#include "downloader/net/ranges_request.h"
#include "downloader/update/chunked_files.h"
#include "downloader/update/directory_fetch.h"
#include "downloader/update/download_progress.h"
#include "downloader/update/fetched_entry_check.h"
#include "downloader/update/partial_plan.h"

namespace downloader {
namespace fs = std::filesystem;
namespace {

// Updates an install from a remote archive without downloading all of it. It reads the archive's
// directory by range, works out which manifest files differ locally and fetches the spans that
// hold them. Files that can be put together from chunks are tried first; those that do not come
// out right are fetched as entries. The spans are written one after another into a small file,
// followed by a new directory with their new offsets, so that it reads as an ordinary ZIP. One
// PartialFetch carries the validator and byte count across the archive's requests, so the
// directory has to come first.
constexpr std::uint32_t zip32_limit = 0xFFFFFFFF;

// Appends the low `width` bytes of `value`, lowest first, as ZIP stores its numbers: 0x0001 with
// width 2 becomes 01 00. Higher bytes are dropped, which is why sizes and offsets too large for a
// field are replaced by a marker and moved to ZIP64 fields.
void put(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// The link's target on disk, read beneath the install folder: its folder is opened beneath `install`, so no
// link on the way leads out, and the link itself is read from that open folder.
std::optional<std::string> installed_link_target(const FolderHandle& install, const std::string& path) {
    auto parts = name_parts(path);
    if (parts.empty()) return std::nullopt;
    const std::string leaf = parts.back();
    parts.pop_back();
    std::string parent;
    for (const auto& part : parts) parent += (parent.empty() ? "" : "/") + part;
    auto folder = install.open_folder(parent);
    if (!folder) return std::nullopt;
    std::string target(4096, '\0');
    ssize_t length = ::readlinkat(folder->fd(), leaf.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

class PartialFetch {
  public:
    PartialFetch(HttpClient& client, std::string url, std::uint64_t archive_size, runtime::EventSink& events)
        : client_(client), url_(std::move(url)), archive_size_(archive_size), events_(events) {}

    // The archive's directory, from its end; later ranges are guarded by the validator of that answer.
    runtime::Result<FetchedDirectory> fetch_directory(std::optional<std::uint64_t> directory_offset) {
        auto fetched = fetch_zip_directory(client_, url_, archive_size_, validator_, directory_offset);
        // Where the index placed it is only a hint: the archive's own end records decide.
        if (!fetched && directory_offset)
            fetched = fetch_zip_directory(client_, url_, archive_size_, validator_);
        if (fetched) fetched_ += fetched->fetched;
        return fetched;
    }

    // Streams one range into `file`; progress counts against `throttle`, which counts every byte of the
    // update from its start.
    runtime::Status fetch_into(const FetchRange& range, OutputFile& file, ProgressThrottle& throttle,
                               std::uint64_t total) {
        std::string failure;
        auto result = get_range(
            client_, url_, ByteRange::span(range.offset, range.length), archive_size_, validator_,
            [&](const HttpHead& head, RangeAnswer answer) {
                if (answer == RangeAnswer::partial) return true;
                failure = range_answer_text(head, answer);
                return false;
            },
            [&](std::string_view chunk) {
                if (auto written = file.write(chunk); !written) {
                    failure = "write error: " + written.error();
                    return false;
                }
                fetched_ += chunk.size();
                if (auto report = throttle.add(chunk.size())) {
                    events_.emit(
                        kDownloadProgressEvent,
                        to_json(DownloadProgress{report->received, total, report->speed, kPhaseClient}));
                }
                return true;
            });
        if (!failure.empty()) return runtime::fail(failure);
        if (result.transfer.outcome != HttpOutcome::completed)
            return runtime::fail(range_transfer_text(result));
        return {};
    }

    // Builds the planned files from their chunks, the missing ones fetched several ranges per request.
    runtime::Result<std::set<std::string>> build_chunked(ChunkedFiles& chunked, const Manifest& manifest,
                                                         const FolderHandle& install, KnownDigests* known,
                                                         ProgressThrottle& throttle, std::uint64_t total) {
        return chunked.build(chunk_fetch(chunked, throttle, total), manifest, install, known);
    }

    // The same, each file built into `file` as a stored entry from `offset` on instead of into the install.
    runtime::Result<StagedChunkedFiles> stage_chunked(ChunkedFiles& chunked, const Manifest& manifest,
                                                      const std::vector<ZipDirectoryEntry>& entries,
                                                      OutputFile& file, std::uint64_t offset,
                                                      ProgressThrottle& throttle, std::uint64_t total) {
        return chunked.stage(chunk_fetch(chunked, throttle, total), manifest, entries, file, offset);
    }

    // For bytes received through another request, so that the total answered at the end includes
    // them.
    void count(std::uint64_t bytes) { fetched_ += bytes; }
    std::uint64_t fetched() const { return fetched_; }

  private:
    // The missing chunks' spans, several ranges per request, their bytes counted as progress.
    ChunkedFiles::RangeFetch chunk_fetch(const ChunkedFiles& chunked, ProgressThrottle& throttle,
                                         std::uint64_t total) {
        return [this, &chunked, &throttle,
                total](const std::function<bool(std::uint64_t, std::string_view)>& on_bytes) {
            return fetch_ranges(client_, url_, chunked.ranges(), archive_size_, validator_,
                                [&](std::uint64_t offset, std::string_view bytes) {
                                    fetched_ += bytes.size();
                                    if (auto report = throttle.add(bytes.size())) {
                                        events_.emit(kDownloadProgressEvent,
                                                     to_json(DownloadProgress{report->received, total,
                                                                              report->speed, kPhaseClient}));
                                    }
                                    return on_bytes(offset, bytes);
                                });
        };
    }

    HttpClient& client_;
    std::string url_;
    std::uint64_t archive_size_;
    runtime::EventSink& events_;
    // Filled by fetch_directory and passed to the later range requests, so that spans from two
    // different states of the archive are not mixed.
    ResourceValidator validator_;
    std::uint64_t fetched_ = 0;
};

// A central directory record for `entry` whose local header now lies at `offset`; ZIP64 fields where a value
// does not fit in 32 bits. The name is written as UTF-8 and flagged so.
void put_directory_record(std::string& out, const ZipDirectoryEntry& entry, std::uint64_t offset) {
    // The comparison includes the limit itself, because 0xFFFFFFFF in a 32-bit field is the marker
    // that sends a reader to the ZIP64 field. One large value moves all three there, which keeps
    // the extra field to a single layout.
    const bool wide =
        entry.size >= zip32_limit || entry.compressed_size >= zip32_limit || offset >= zip32_limit;
    std::string extra;
    if (wide) {
        put(extra, 0x0001, 2);
        // The length of the three 8-byte values that follow; their order (size, compressed size,
        // offset) is fixed by the format.
        put(extra, 24, 2);
        put(extra, entry.size, 8);
        put(extra, entry.compressed_size, 8);
        put(extra, offset, 8);
    }
    put(out, 0x02014b50, 4);
    // The high byte keeps the entry's host system, which tells a reader how to take the external
    // attributes; the low byte is ZIP version 4.5. Host 3 (Unix) gives 0x032D, stored as 2D 03.
    put(out, static_cast<std::uint64_t>(entry.host) << 8 | 45, 2);
    put(out, wide ? 45 : 20, 2);
    put(out, entry.flags | 0x0800u, 2);
    put(out, entry.method, 2);
    put(out, 0, 4);  // time and date
    put(out, entry.crc, 4);
    put(out, wide ? zip32_limit : entry.compressed_size, 4);
    put(out, wide ? zip32_limit : entry.size, 4);
    put(out, entry.name.size(), 2);
    put(out, extra.size(), 2);
    put(out, 0, 2);  // comment
    put(out, 0, 2);  // disk
    put(out, 0, 2);  // internal attributes
    put(out, entry.external_attributes, 4);
    put(out, wide ? zip32_limit : offset, 4);
    out += entry.name;
    out += extra;
}

bool is_folder_entry(const ZipDirectoryEntry& entry) {
    return !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
}

// A folder entry as the small archive stores it: no data, whatever the directory claimed for it.
ZipDirectoryEntry folder_record(ZipDirectoryEntry entry) {
    entry.method = 0;
    entry.crc = 0;
    entry.compressed_size = 0;
    entry.size = 0;
    entry.flags = 0;
    return entry;
}

// The local header of an entry without data, its name written as in its directory record.
void put_local_header(std::string& out, const ZipDirectoryEntry& entry) {
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, entry.flags | 0x0800u, 2);
    put(out, entry.method, 2);
    put(out, 0, 4);  // time and date
    put(out, entry.crc, 4);
    put(out, entry.compressed_size, 4);
    put(out, entry.size, 4);
    put(out, entry.name.size(), 2);
    put(out, 0, 2);  // extra
    out += entry.name;
}

// Writes what follows the directory. The ZIP64 record and its locator are added only when a value
// does not fit the plain end record, which comes last in both cases because readers look for it
// from the end of the file. The text must land directly behind the directory, since the locator's
// offset is computed as directory offset plus directory size.
void put_end_records(std::string& out, std::uint64_t directory_offset, std::uint64_t directory_size,
                     std::uint64_t count) {
    const bool wide = count >= 0xFFFF || directory_offset >= zip32_limit || directory_size >= zip32_limit;
    if (wide) {
        const std::uint64_t record_offset = directory_offset + directory_size;
        put(out, 0x06064b50, 4);
        // The record's length without its signature and this length field: 56 - 12 = 44.
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, count, 8);
        put(out, count, 8);
        put(out, directory_size, 8);
        put(out, directory_offset, 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, record_offset, 8);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, wide ? 0xFFFF : count, 2);
    put(out, wide ? 0xFFFF : count, 2);
    put(out, wide ? zip32_limit : directory_size, 4);
    put(out, wide ? zip32_limit : directory_offset, 4);
    put(out, 0, 2);
}

// Checks the local header of an entry copied to `offset` of the small archive: signature, and room for the
// header and the compressed data within the entry's span.
runtime::Status check_local_header(int fd, std::uint64_t offset, std::uint64_t span_length,
                                   const ZipDirectoryEntry& entry) {
    char header[kZipLocalHeaderSize];
    ssize_t got = ::pread(fd, header, sizeof header, static_cast<off_t>(offset));
    if (got != static_cast<ssize_t>(sizeof header)) return runtime::fail("cannot read back a fetched entry");
    auto length = local_header_length(std::string_view(header, sizeof header));
    if (!length) return runtime::fail(length.error() + " for " + entry.name);
    // Testing the header first keeps the subtraction from wrapping, and subtracting avoids a sum
    // that could overflow. In a span of 100 bytes with a header of 40, up to 60 compressed bytes
    // fit.
    if (*length > span_length || entry.compressed_size > span_length - *length) {
        return runtime::fail("local header of " + entry.name + " leaves no room for its data");
    }
    return {};
}

}  // namespace

runtime::Result<PartialArchive> fetch_partial_archive(HttpClient& client, std::string_view cdn_base,
                                                      const Manifest& manifest, const FileMap& local_files,
                                                      const fs::path& install_dir, const fs::path& temp_dir,
                                                      runtime::EventSink& events, ChunkUse chunks,
                                                      KnownDigests* known) {
    const ArchiveEntry& archive = manifest.archive;
    if (archive.name.empty() || archive.name.find_first_of("/\\") != std::string::npos ||
        archive.name == "." || archive.name == "..") {
        return runtime::fail("archive name is not a plain file name");
    }
    const std::string url = std::string(cdn_base) + "/" + archive.name + "?hash=" + archive.hash;
    PartialFetch fetch(client, url, archive.size, events);
    // The bytes of the directory and the chunk index count in every report's speed as in its received bytes.
    const auto started = ProgressThrottle::Clock::now();

    std::set<std::string> needed;
    for (const auto& [path, entry] : manifest.files) {
        auto local = local_files.find(path);
        if (local == local_files.end() || local->second.hash != entry.hash) needed.insert(path);
    }
    auto install_folder = FolderHandle::open(install_dir);
    if (!install_folder) return runtime::fail("the install folder cannot be opened");
    auto link_is_current = [&](const ZipDirectoryEntry& entry) {
        auto target = installed_link_target(*install_folder, entry_install_path(entry.name));
        if (!target || target->size() != entry.size) return false;
        auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(target->data()), target->size());
        return static_cast<std::uint32_t>(crc) == entry.crc;
    };

    std::optional<ChunkIndex> chunk_index;
    if (chunks != ChunkUse::none && manifest.chunk_index) {
        auto fetched_index = fetch_chunk_index(client, cdn_base, manifest);
        if (fetched_index) {
            fetch.count(manifest.chunk_index->size);
            chunk_index.emplace(std::move(*fetched_index));
        } else {
            std::cerr << "chunks not used: " << fetched_index.error() << '\n';
        }
    }
    // The archive's directory, fetched once it is needed: always, unless the chunk index alone tells what
    // the update takes from the archive and that every file it leaves has its mode already (a moved file
    // then costs the index and nothing else; a file whose mode changed takes it from the directory). A staged
    // update always reads it: its built files are stored under their directory records.
    std::vector<ZipDirectoryEntry> entries;
    std::vector<ZipEntrySpan> spans;
    bool have_directory = false;
    auto fetch_directory = [&]() -> runtime::Status {
        if (have_directory) return {};
        std::optional<std::uint64_t> hint;
        if (chunk_index && chunk_index->directory) hint = chunk_index->directory->offset;
        auto fetched_directory = fetch.fetch_directory(hint);
        if (!fetched_directory) return runtime::fail(fetched_directory.error());
        auto found =
            entry_spans(fetched_directory->directory.entries, fetched_directory->directory.location.offset);
        if (!found) return runtime::fail("the archive's directory is unusable: " + found.error());
        entries = std::move(fetched_directory->directory.entries);
        spans = std::move(*found);
        have_directory = true;
        return {};
    };
    const bool index_alone = chunk_index && chunks == ChunkUse::in_place &&
                             index_suffices(*chunk_index, manifest, local_files, needed) &&
                             indexed_modes_current(*chunk_index, manifest.files, needed, *install_folder);
    if (!index_alone) {
        if (auto fetched = fetch_directory(); !fetched) return runtime::fail(fetched.error());
    }
    auto plan_entries = [&](const std::set<std::string>& left) -> runtime::Result<PartialPlan> {
        if (left.empty() && !have_directory) return PartialPlan{};
        if (auto fetched = fetch_directory(); !fetched) return runtime::fail(fetched.error());
        return plan_partial_update(entries, spans, manifest.files, left, link_is_current, archive.size);
    };

    // Unpacking gives every file its entry's mode: a file republished with other permission bits but the
    // same bytes takes them from the directory alone.
    std::vector<ModeChange> mode_changes;
    if (have_directory) mode_changes = find_mode_changes(entries, manifest.files, needed, *install_folder);
    if (chunks == ChunkUse::staged) {
        for (const auto& change : mode_changes) needed.insert(change.path);
        mode_changes.clear();
    }

    // Large files that the chunk index covers and the install holds an earlier copy of are built from chunks
    // first; the rest are fetched as whole entries.
    std::optional<ChunkedFiles> chunked;
    std::optional<FolderHandle> install;
    if (chunk_index) {
        runtime::Status usable =
            index_alone ? runtime::Status() : check_index_against_directory(*chunk_index, entries, spans);
        auto opened = FolderHandle::open(install_dir);
        if (usable && opened) {
            install.emplace(std::move(*opened));
            const std::vector<ZipDirectoryEntry> listed =
                index_alone ? indexed_entries(*chunk_index) : std::vector<ZipDirectoryEntry>();
            chunked = ChunkedFiles::plan(
                *chunk_index, index_alone ? listed : entries,
                [](const ZipDirectoryEntry& entry) {
                    return is_link_entry(entry) ? std::string() : entry_install_path(entry.name);
                },
                manifest, local_files, needed, *install);
        } else if (!usable) {
            std::cerr << "chunks not used: " << usable.error() << '\n';
        }
    }
    // The missing chunks refined by their blocks: those the local copies hold are copied, only the others
    // fetched. The block file lies beside the archive, its groups signed by the index.
    if (chunked && chunk_index->blocks) {
        const IndexedBlocks& blocks = *chunk_index->blocks;
        const std::string blocks_url =
            std::string(cdn_base) + "/" + blocks.file + "?hash=" + manifest.chunk_index->hash;
        fetch.count(chunked->refine_with_blocks(
            *chunk_index, [&](const std::vector<ByteRange>& ranges,
                              const std::function<bool(std::uint64_t, std::string_view)>& on_bytes) {
                return fetch_ranges(client, blocks_url, ranges, blocks.size, ResourceValidator{}, on_bytes);
            }));
    }
    std::set<std::string> left = needed;
    if (chunked) {
        for (const auto& path : chunked->paths()) left.erase(path);
    }
    auto plan = plan_entries(left);
    if (!plan) return runtime::fail(plan.error());
    // Built files are staged whole and uncompressed: without room for them beside the entries, the entries
    // alone are staged.
    if (chunked && chunks == ChunkUse::staged && !chunked->paths().empty()) {
        if (auto room = check_disk_space({{temp_dir, chunked->staged_bytes(entries) + plan->fetch_bytes}});
            !room) {
            std::cerr << "chunks not used: " << room.error() << '\n';
            chunked.reset();
            plan = plan_entries(needed);
            if (!plan) return runtime::fail(plan.error());
        }
    }

    const std::string name = archive.name + std::string(kPartialArchiveSuffix);
    const fs::path target = temp_dir / name;
    auto folder = TempFolder::open(temp_dir);
    if (!folder)
        return runtime::fail("cannot open " + temp_dir.string() + ": " + temp_error_text(folder.error()));
    auto created = folder->create(name);
    if (!created)
        return runtime::fail("cannot create " + target.string() + ": " + temp_error_text(created.error()));
    std::optional<OutputFile> file(std::in_place, std::move(*created));

    // What the small archive holds before the fetched entries: the files built from chunks for an install
    // that must not change yet.
    std::vector<StagedChunkedFile> staged;
    std::uint64_t written = 0;
    if (chunked && !chunked->paths().empty()) {
        const std::uint64_t before = fetch.fetched();
        ProgressThrottle chunk_throttle(before + chunked->fetch_bytes(), started, before);
        const std::uint64_t chunk_total = before + chunked->fetch_bytes() + plan->fetch_bytes;
        std::set<std::string> built;
        if (chunks == ChunkUse::staged) {
            auto made =
                fetch.stage_chunked(*chunked, manifest, entries, *file, 0, chunk_throttle, chunk_total);
            if (!made) return runtime::fail(made.error());
            staged = std::move(made->files);
            written = made->end;
            for (const auto& one : staged) built.insert(one.path);
        } else {
            auto placed =
                fetch.build_chunked(*chunked, manifest, *install, known, chunk_throttle, chunk_total);
            if (!placed) return runtime::fail(placed.error());
            built = std::move(*placed);
        }
        // A file whose chunks did not check is fetched whole after all.
        if (built.size() != chunked->paths().size()) {
            left = needed;
            for (const auto& path : built) left.erase(path);
            plan = plan_entries(left);
            if (!plan) return runtime::fail(plan.error());
        }
    }

    const std::uint64_t already = fetch.fetched();
    const std::uint64_t total = already + plan->fetch_bytes;
    ProgressThrottle throttle(total, started, already);
    std::vector<std::uint64_t> new_offsets(entries.size(), 0);
    for (const auto& piece : plan->ranges) {
        if (auto fetched = fetch.fetch_into(piece, *file, throttle, total); !fetched) {
            return runtime::fail(fetched.error());
        }
        for (std::size_t index : piece.entries)
            new_offsets[index] = written + (spans[index].offset - piece.offset);
        written += piece.length;
    }
    if (plan->fetch_bytes == 0) {
        events.emit(
            kDownloadProgressEvent,
            to_json(DownloadProgress{already, already, average_speed(already, started), kPhaseClient}));
    }

    // Folder entries hold no data: their local headers are written here rather than fetched, so that the
    // small archive makes every folder the whole one would.
    std::vector<std::size_t> placed = plan->entries;
    std::string folder_headers;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (!is_folder_entry(entries[index])) continue;
        entries[index] = folder_record(entries[index]);
        new_offsets[index] = written + folder_headers.size();
        put_local_header(folder_headers, entries[index]);
        placed.push_back(index);
    }
    std::ranges::sort(placed);
    written += folder_headers.size();
    std::string directory;
    for (const auto& one : staged) {
        ZipDirectoryEntry stored = entries[one.entry];
        stored.method = 0;
        stored.flags = 0;
        stored.compressed_size = stored.size;
        put_directory_record(directory, stored, one.local_header_offset);
    }
    for (std::size_t index : placed) put_directory_record(directory, entries[index], new_offsets[index]);
    std::string end = folder_headers + directory;
    put_end_records(end, written, directory.size(), staged.size() + placed.size());
    if (auto appended = file->write(end); !appended) return runtime::fail("write error: " + appended.error());
    // Read back through the same descriptor, never reopened by path.
    runtime::Status checked;
    for (std::size_t index : plan->entries) {
        checked = check_local_header(file->fd(), new_offsets[index], spans[index].length, entries[index]);
        if (!checked) break;
    }
    if (!checked) return runtime::fail(checked.error());
    // Nothing fetched by range is unpacked before each file the manifest requires a SHA-256 for matches it.
    if (manifest.sha256_required) {
        for (std::size_t index : plan->entries) {
            if (is_link_entry(entries[index])) continue;
            const std::string path = entry_install_path(entries[index].name);
            auto listed = manifest.files.find(path);
            if (listed == manifest.files.end()) continue;
            checked =
                check_fetched_entry(file->fd(), new_offsets[index], entries[index], path, listed->second);
            if (!checked) return runtime::fail(checked.error());
        }
    }
    if (auto closed = file->close(); !closed) return runtime::fail("write error: " + closed.error());
    return PartialArchive{target, staged.size() + placed.size(), needed.size() + mode_changes.size(),
                          fetch.fetched(), std::move(mode_changes)};
}

}  // namespace downloader
