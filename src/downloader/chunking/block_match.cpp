// The two places a block of a run of missing chunks is looked for in the local copy.
#include "downloader/chunking/block_match.h"

namespace downloader {

std::array<std::optional<BlockPlace>, 2> block_places(const BlockRun& run, std::uint64_t at,
                                                      std::uint64_t length) {
    std::array<std::optional<BlockPlace>, 2> places;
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
        if (back->offset <= back->source_size && distance <= back->offset) {
            const BlockPlace place{back->source, back->offset - distance};
            if (place != places[0]) places[1] = place;
        }
    }
    return places;
}

}  // namespace downloader
