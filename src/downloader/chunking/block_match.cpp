// The two places a block of a run of missing chunks is looked for in the local copy.
#include "downloader/chunking/block_match.h"

#include <algorithm>

namespace downloader {

// Places a block by keeping its distance to a known neighbour, and builds the runs whose
// neighbours serve as those anchors. One pass over the chunks groups consecutive missing ones and
// records where the local copies on either side end and start. Each block of such a run then gets
// up to two candidate places, which are only guesses by position: no bytes are compared here.
std::array<std::optional<BlockPlace>, 2> block_places(const BlockRun& run, std::uint64_t at,
                                                      std::uint64_t length) {
    std::array<std::optional<BlockPlace>, 2> places;
    // A block not wholly inside the run gets no place; testing `at` first keeps `run.end - at`
    // from wrapping.
    if (at < run.start || at > run.end || length > run.end - at) return places;
    if (const auto& front = run.front) {
        const std::uint64_t distance = at - run.start;
        if (front->offset <= front->source_size && distance <= front->source_size - front->offset &&
            length <= front->source_size - front->offset - distance) {
            places[0] = BlockPlace{front->source, front->offset + distance};
        }
    }
    if (const auto& back = run.back) {
        // From the block's start to the run's end.
        const std::uint64_t distance = run.end - at;
        // No test of `length` is needed: it is at most `distance`, so the block ends at or before
        // `back->offset`, inside the source.
        if (back->offset <= back->source_size && distance <= back->offset) {
            const BlockPlace place{back->source, back->offset - distance};
            // An empty front differs from every place, so the second slot can be filled alone. For
            // a run of 100 to 300 with front at 1000 and back at 1200, a block at 150 gives 1050
            // both ways and is listed once.
            if (place != places[0]) places[1] = place;
        }
    }
    return places;
}

std::vector<MissingRun> missing_runs(std::span<const IndexedChunk> chunks,
                                     std::span<const std::optional<LocalChunkPlace>> local,
                                     std::size_t own_source,
                                     const std::function<std::uint64_t(std::size_t)>& source_size) {
    std::vector<MissingRun> runs;
    const std::size_t count = std::min(chunks.size(), local.size());
    std::size_t c = 0;
    while (c < count) {
        if (local[c]) {
            ++c;
            continue;
        }
        MissingRun missing;
        missing.first = c;
        while (c < count && !local[c]) ++c;
        missing.end = c;
        BlockRun& run = missing.run;
        run.start = chunks[missing.first].offset;
        // The inner loop passed at least one chunk, so `c - 1` is the run's last.
        run.end = chunks[c - 1].offset + chunks[c - 1].length;
        if (missing.first == 0) {
            run.front = LocalAnchor{own_source, 0, source_size(own_source)};
        } else {
            const LocalChunkPlace& before = *local[missing.first - 1];
            run.front = LocalAnchor{before.source, before.offset + chunks[missing.first - 1].length,
                                    source_size(before.source)};
        }
        if (c == count) {
            const std::uint64_t size = source_size(own_source);
            run.back = LocalAnchor{own_source, size, size};
        } else {
            const LocalChunkPlace& after = *local[c];
            run.back = LocalAnchor{after.source, after.offset, source_size(after.source)};
        }
        runs.push_back(std::move(missing));
    }
    return runs;
}

}  // namespace downloader
