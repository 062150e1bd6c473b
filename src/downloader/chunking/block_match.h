// Where the blocks of a missing chunk may lie in the local copy of a file. A run of consecutive chunks the
// local copy lacks lies between two chunks it holds (or the file's ends); an edit seldom moves the bytes
// around it, so each block of the run is looked for at the same distance from the end of the local copy of
// the chunk before the run ("front") and at the same distance from the start of the local copy of the chunk
// after it ("back"). The launcher and the publisher's cost report both ask here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "downloader/chunking/chunk_index.h"

namespace downloader {

// A place in a local source: which one, a byte offset in it, and the source's size.
struct LocalAnchor {
    std::size_t source = 0;
    std::uint64_t offset = 0;
    std::uint64_t source_size = 0;
    bool operator==(const LocalAnchor&) const = default;
};

// A run of missing chunks: its bytes in the new file, [start, end), and where the local bytes next to it lie:
// `front` where the local copy of what precedes the run ends (the source's start when the run starts the
// file), `back` where the local copy of what follows it starts (the source's end when the run ends the file).
struct BlockRun {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<LocalAnchor> front;
    std::optional<LocalAnchor> back;
};

struct BlockPlace {
    std::size_t source = 0;
    std::uint64_t offset = 0;
    bool operator==(const BlockPlace&) const = default;
};

// The local places to try for the block of `length` bytes at `at` in the new file (inside `run`), front
// first, then back; a place is given only when the block's bytes lie wholly inside its source.
std::array<std::optional<BlockPlace>, 2> block_places(const BlockRun& run, std::uint64_t at,
                                                      std::uint64_t length);

// Where the local copy of a chunk lies: a source and the offset there.
struct LocalChunkPlace {
    std::size_t source = 0;
    std::uint64_t offset = 0;
    bool operator==(const LocalChunkPlace&) const = default;
};

// A run of consecutive missing chunks of a file, the chunks [first, end), with its place between its
// neighbours.
struct MissingRun {
    std::size_t first = 0;
    std::size_t end = 0;
    BlockRun run;
};

// The runs of missing chunks of a file cut into `chunks`, given where the local copy of each one lies
// (`local`, one per chunk, nothing for a missing one). A run at the file's start or end is anchored at the
// start or end of `own_source`, the file's own earlier copy; `source_size` tells each source's size.
std::vector<MissingRun> missing_runs(std::span<const IndexedChunk> chunks,
                                     std::span<const std::optional<LocalChunkPlace>> local,
                                     std::size_t own_source,
                                     const std::function<std::uint64_t(std::size_t)>& source_size);

}  // namespace downloader
