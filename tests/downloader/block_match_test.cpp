// Where a block of a run of missing chunks is looked for: at its distance from the local bytes before the run
// and from those after it, never past either source's ends.
#include "downloader/chunking/block_match.h"

#include <gtest/gtest.h>

namespace downloader {
namespace {

TEST(BlockPlaces, FrontAndBackStayInsideTheirSources) {
    // The run [1000, 5000) of the new file; locally the bytes before it end at 900 of source 0 (of 10,000
    // bytes), those after it start at 6000 of source 1 (of 8000 bytes).
    const BlockRun run{1000, 5000, LocalAnchor{0, 900, 10'000}, LocalAnchor{1, 6000, 8000}};
    struct Case {
        const char* label;
        BlockRun run;
        std::uint64_t at;
        std::uint64_t length;
        std::optional<BlockPlace> front;
        std::optional<BlockPlace> back;
    };
    const Case cases[] = {
        {"the run's first block", run, 1000, 100, BlockPlace{0, 900}, BlockPlace{1, 2000}},
        {"the run's last block", run, 4900, 100, BlockPlace{0, 4800}, BlockPlace{1, 5900}},
        {"front past its source's end",
         {1000, 5000, LocalAnchor{0, 900, 3099}, LocalAnchor{1, 6000, 8000}},
         3000,
         200,
         std::nullopt,
         BlockPlace{1, 4000}},
        {"front ending exactly at its source's end",
         {1000, 5000, LocalAnchor{0, 900, 3100}, LocalAnchor{1, 6000, 8000}},
         3000,
         200,
         BlockPlace{0, 2900},
         BlockPlace{1, 4000}},
        {"back before its source's start",
         {1000, 5000, LocalAnchor{0, 900, 10'000}, LocalAnchor{1, 500, 8000}},
         1000,
         100,
         BlockPlace{0, 900},
         std::nullopt},
        {"back starting exactly at its source's start",
         {1000, 5000, LocalAnchor{0, 900, 10'000}, LocalAnchor{1, 4000, 8000}},
         1000,
         100,
         BlockPlace{0, 900},
         BlockPlace{1, 0}},
        {"the run at the file's start and end, the local copy shorter",
         {0, 5000, LocalAnchor{0, 0, 3000}, LocalAnchor{0, 3000, 3000}},
         2500,
         1000,
         std::nullopt,
         BlockPlace{0, 500}},
        {"both places the same",
         {1000, 5000, LocalAnchor{0, 1000, 5000}, LocalAnchor{0, 5000, 5000}},
         2000,
         100,
         BlockPlace{0, 2000},
         std::nullopt},
        {"no anchors", {1000, 5000, std::nullopt, std::nullopt}, 2000, 100, std::nullopt, std::nullopt},
        {"a block outside the run", run, 4950, 100, std::nullopt, std::nullopt},
        {"an anchor past its source's end",
         {1000, 5000, LocalAnchor{0, 20'000, 10'000}, std::nullopt},
         1000,
         1,
         std::nullopt,
         std::nullopt},
        {"lengths near the top of the range",
         {1000, ~std::uint64_t{0}, LocalAnchor{0, ~std::uint64_t{0} - 10, ~std::uint64_t{0}}, std::nullopt},
         2000,
         100,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto places = block_places(c.run, c.at, c.length);
        EXPECT_EQ(places[0], c.front);
        EXPECT_EQ(places[1], c.back);
    }
}

}  // namespace
}  // namespace downloader
