// Changed files rebuilt from chunks: the chunk index names each chunk of a large file by digest, the
// player's own copy (or a copy of the same content elsewhere in the install) supplies the chunks it already
// has, and only the missing chunks' compressed bytes are fetched from the archive by range; with a block
// file, only the blocks of those chunks that the copy does not hold next to its chunks around them. Each file
// is built front to back, every fetched chunk or block decoded with the 32 KiB of the file in front of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/archive/zip_directory.h"
#include "downloader/chunking/chunk_index.h"
#include "downloader/files/folder_handle.h"
#include "downloader/files/output_file.h"
#include "downloader/inventory/known_digests.h"
#include "downloader/manifest/manifest.h"
#include "downloader/net/http_client.h"
#include "downloader/net/http_range.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view kChunkIndexFetchError = "cannot fetch the chunk index: ";
// Missing chunks whose compressed bytes lie this close are fetched as one span, the bytes between included: a
// gap this small costs less than another part's headers.
inline constexpr std::uint64_t kChunkMergeGap = 1024;

// Fetches the chunk index the manifest names (beside the archive at `cdn_base`), at most its stated size
// (itself at most kMaxChunkIndexSize), checks its size and MD5 (and SHA-256 when the manifest requires
// one) and reads it; its archive size must be the manifest's. Fails with "cannot fetch the chunk index: " +
// why, or the reader's text.
runtime::Result<ChunkIndex> fetch_chunk_index(HttpClient& client, std::string_view cdn_base,
                                              const Manifest& manifest);

// Checks that every entry of `index` agrees with the archive's directory: an entry of that name, Deflate,
// not encrypted, of the same sizes, whose compressed data lies inside its span after its local header.
// Fails with what disagrees.
runtime::Status check_index_against_directory(const ChunkIndex& index,
                                              const std::vector<ZipDirectoryEntry>& entries,
                                              const std::vector<ZipEntrySpan>& spans);

// The local header of `entry` stored as it is (method 0, its CRC-32 and size, its name as UTF-8, ZIP64 sizes
// from 4 GiB on), for a file built from chunks into an archive of its own.
std::string stored_local_header(const ZipDirectoryEntry& entry);

// A file built from chunks into an archive as a stored entry.
struct StagedChunkedFile {
    std::string path;
    // Its entry in the archive's directory (whose name, CRC-32, size and mode it keeps).
    std::size_t entry = 0;
    // Where its local header lies in the archive it was built into.
    std::uint64_t local_header_offset = 0;
};
struct StagedChunkedFiles {
    std::vector<StagedChunkedFile> files;
    // The end of what was written: the offset for the archive's next bytes.
    std::uint64_t end = 0;
};

// True when `index` alone tells what an update of the files `needed` takes from the archive's directory
// (version 2): the archive holds regular files only, and each needed path is one file the index covers, of
// the size the manifest gives, with an earlier copy at that path or a copy of the wanted content elsewhere
// in `local_files`. Such an update plans with indexed_entries() and fetches the directory only for a file
// whose chunks then fail.
bool index_suffices(const ChunkIndex& index, const Manifest& manifest, const FileMap& local_files,
                    const std::set<std::string>& needed);

// The directory entries of the files `index` covers as far as a version 2 index records them: name, sizes,
// Deflate, host and external attributes.
std::vector<ZipDirectoryEntry> indexed_entries(const ChunkIndex& index);

// Files to build and the compressed bytes to fetch for them.
class ChunkedFiles {
  public:
    ChunkedFiles();
    ~ChunkedFiles();
    ChunkedFiles(ChunkedFiles&&) noexcept;
    ChunkedFiles& operator=(ChunkedFiles&&) noexcept;

    // Plans the files of `needed` that `index` covers and that have a local source: the file at the same
    // path, or a file listed in `local_files` with the digest the manifest wants (a moved file). `writers`
    // maps each install path to its directory entry. Each source is cut in one sequential read through
    // `install`; a source that cannot be read is passed over. The index must have passed
    // check_index_against_directory.
    static ChunkedFiles plan(const ChunkIndex& index, const std::vector<ZipDirectoryEntry>& entries,
                             const std::function<std::string(const ZipDirectoryEntry&)>& install_path,
                             const Manifest& manifest, const FileMap& local_files,
                             const std::set<std::string>& needed, const FolderHandle& install);

    // Install paths of the planned files.
    std::vector<std::string> paths() const;
    // The merged compressed spans to fetch, ascending.
    const std::vector<ByteRange>& ranges() const;
    std::uint64_t fetch_bytes() const;

    // The spans of the block file `index` names (ascending, neighbours merged) whose groups describe the
    // planned files' missing chunks; none when the index names no block file.
    std::vector<ByteRange> block_group_ranges(const ChunkIndex& index) const;

    // Fetches those groups through `fetch` (the block file's bytes of the given spans, in ascending order)
    // and checks each against the index; for each missing chunk a checked group describes, looks for its
    // blocks in the local sources (block_places: next to the local chunks around its run) and keeps the
    // blocks found there to be copied, so that ranges() and fetch_bytes() then name only the other blocks'
    // compressed bytes. A group that does not arrive whole or does not check leaves its chunks fetched whole.
    // Answers the bytes of the block file received. `index` is the one the plan was made from.
    using BlockGroupFetch = std::function<runtime::Status(
        const std::vector<ByteRange>&, const std::function<bool(std::uint64_t, std::string_view)>&)>;
    std::uint64_t refine_with_blocks(const ChunkIndex& index, const BlockGroupFetch& fetch);

    // Builds every planned file beside its install path from its local chunks and the fetched ones (the
    // bytes of ranges() as they arrive, through `fetch`), checks it whole against the manifest and renames
    // it into place with its archive mode. Answers the paths placed; a file whose chunks or digests do not
    // check is left as it was and not listed; `known`, when given, records each placed file's digests. Fails
    // when the fetch fails.
    using RangeFetch =
        std::function<runtime::Status(const std::function<bool(std::uint64_t, std::string_view)>&)>;
    runtime::Result<std::set<std::string>> build(const RangeFetch& fetch, const Manifest& manifest,
                                                 const FolderHandle& install, KnownDigests* known = nullptr);

    // The same build for an install that must not change yet: each file that checks whole (MD5, and
    // SHA-256 when the manifest requires it) is appended to `archive`, whose next byte lies at `offset`, as a
    // stored entry (stored_local_header) for the extraction to place later; a file that does not check is cut
    // off again and not listed. `entries` is the directory the plan was made from. Fails when the fetch fails
    // or the archive cannot be written.
    runtime::Result<StagedChunkedFiles> stage(const RangeFetch& fetch, const Manifest& manifest,
                                              const std::vector<ZipDirectoryEntry>& entries,
                                              OutputFile& archive, std::uint64_t offset);
    // What stage() writes at most: every planned file's local header and bytes.
    std::uint64_t staged_bytes(const std::vector<ZipDirectoryEntry>& entries) const;

  private:
    struct State;
    // The pieces to fetch, and their merged spans, from what the targets hold locally.
    static void plan_fetches(State& state);
    std::unique_ptr<State> state_;
};

}  // namespace downloader
