// Planning an update from the archive directory: install paths of entries, which entries, merged ranges,
// and the disagreements that send the run back to the whole archive.
#include "downloader/update/partial_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace downloader {
namespace {

TEST(EntryInstallPathTest, PlacesEntriesAsTheExtractorDoes) {
    struct Case {
        const char* name;
        const char* path;
    };
    // Names are resolved as text, without touching a disk: in "a/../c.txt" the ".." cancels "a"
    // and leaves "c.txt", and "./x//y" loses its dot and its doubled slash to become "x/y".
    const Case cases[] = {
        {"a.txt", "a.txt"},
        {"dir/sub/b.bin", "dir/sub/b.bin"},
        {"dir\\win.txt", "dir/win.txt"},
        {"a/../c.txt", "c.txt"},
        {"./x//y", "x/y"},
        {"folder/", ""},
        {"../evil", ""},
        {"/abs", ""},
        {"C:drive", ""},
        {"a/../../evil", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_install_path(c.name), c.path) << c.name;
}

// An archive entry for a regular file. In the ZIP format host 3 means Unix, where the upper 16
// bits of the external attributes hold the file mode; hence the shift of 0100644, a regular file
// with rw-r--r-- permissions.
ZipDirectoryEntry file_entry(std::string name, std::uint64_t size) {
    ZipDirectoryEntry entry;
    entry.name = std::move(name);
    entry.size = size;
    entry.host = 3;
    entry.external_attributes = 0100644u << 16;
    return entry;
}

// The same entry with the mode of a symbolic link, 0120777. Its size of 3 matters to the fallback
// test below, where the manifest also gives 3 bytes for "l", so that the sizes agree and only the
// kind of entry differs.
ZipDirectoryEntry link_entry(std::string name) {
    ZipDirectoryEntry entry = file_entry(std::move(name), 3);
    entry.external_attributes = 0120777u << 16;
    return entry;
}

// Spans laid out one after another in the order given, each `length` long, with `gap` bytes between.
std::vector<ZipEntrySpan> laid_out(const std::vector<std::uint64_t>& lengths, std::uint64_t gap = 0) {
    std::vector<ZipEntrySpan> spans;
    // Lengths 100, 100 and 50 without a gap start at 0, 100 and 200.
    std::uint64_t offset = 0;
    for (auto length : lengths) {
        spans.push_back({offset, length});
        offset += length + gap;
    }
    return spans;
}

TEST(PartialPlanTest, ChoosesNeededFilesAndStaleLinksAndMergesNearRanges) {
    // The expected plans name entries by their position here: "l" is 3, "d" is 4 and "far" is 5.
    const std::vector<ZipDirectoryEntry> entries = {
        file_entry("a", 10), file_entry("b", 10), file_entry("c", 10),
        link_entry("l"),     file_entry("d", 10), file_entry("far", 10),
    };
    // Spans run parallel to the entries, one for each in the same order. The first five cover 0 to
    // 450, with "l" at 300 and "d" at 350; "far" is put by hand beyond the merge distance.
    auto spans = laid_out({100, 100, 100, 50, 100});
    spans.push_back({10'000'000, 100});
    const FileMap manifest = {
        {"a", {10, "h"}}, {"b", {10, "h"}}, {"c", {10, "h"}}, {"d", {10, "h"}}, {"far", {10, "h"}}};
    // What one plan is asked for and must yield. link_current is the answer the callback gives for
    // a link, so false means the link has to be fetched.
    struct Case {
        const char* label;
        std::set<std::string> needed;
        bool link_current;
        std::vector<std::size_t> entries;
        std::vector<FetchRange> ranges;
    };
    // A merged range also carries the bytes between its entries: "a" ends at 100 and "c" starts at
    // 200, so one request of 300 bytes covers both, while "b" is downloaded but not listed as an
    // entry. The manifest does not list "l", so a stale link is planned without being in the
    // needed set.
    const Case cases[] = {
        {"one file", {"b"}, true, {1}, {{100, 100, {1}}}},
        {"adjacent files merge", {"a", "c"}, true, {0, 2}, {{0, 300, {0, 2}}}},
        {"stale link joins", {"d"}, false, {3, 4}, {{300, 150, {3, 4}}}},
        {"far entry gets its own request",
         {"a", "far"},
         true,
         {0, 5},
         {{0, 100, {0}}, {10'000'000, 100, {5}}}},
        {"nothing needed but a link", {}, false, {3}, {{300, 50, {3}}}},
    };
    for (const auto& c : cases) {
        // The archive size is set far above twice the largest fetch, which keeps the limit of half
        // the archive out of these cases.
        auto plan = plan_partial_update(
            entries, spans, manifest, c.needed, [&](const ZipDirectoryEntry&) { return c.link_current; },
            100'000'000);
        ASSERT_TRUE(plan.has_value()) << c.label << ": " << plan.error();
        EXPECT_EQ(plan->entries, c.entries) << c.label;
        EXPECT_EQ(plan->ranges, c.ranges) << c.label;
        // fetch_bytes counts what is transferred, including the bytes between merged entries: 300
        // for "a" and "c", not the 200 of their own spans.
        std::uint64_t bytes = 0;
        for (const auto& range : c.ranges) bytes += range.length;
        EXPECT_EQ(plan->fetch_bytes, bytes) << c.label;
    }
}

TEST(PartialPlanTest, RangesFartherApartThanTheGapStaySeparate) {
    const std::vector<ZipDirectoryEntry> entries = {file_entry("a", 1), file_entry("b", 1),
                                                    file_entry("c", 1)};
    const FileMap manifest = {{"a", {1, "h"}}, {"b", {1, "h"}}, {"c", {1, "h"}}};
    // A gap of exactly kRangeMergeGap still merges, so three spans of 40 become one range that
    // includes both gaps.
    auto near = plan_partial_update(
        entries, laid_out({40, 40, 40}, kRangeMergeGap), manifest, {"a", "b", "c"},
        [](const ZipDirectoryEntry&) { return true; }, 100'000'000);
    ASSERT_TRUE(near.has_value());
    ASSERT_EQ(near->ranges.size(), 1u);
    EXPECT_EQ(near->ranges[0].length, 40 + kRangeMergeGap + 40 + kRangeMergeGap + 40);

    // One byte more than the limit keeps "a" and "b" in two ranges. "c" is not needed and adds
    // none.
    auto far = plan_partial_update(
        entries, laid_out({40, 40, 40}, kRangeMergeGap + 1), manifest, {"a", "b"},
        [](const ZipDirectoryEntry&) { return true; }, 100'000'000);
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(far->ranges.size(), 2u);
}

TEST(PartialPlanTest, TheLastEntryOfAPathIsTheOneFetched) {
    // Both names resolve to the install path "x". The manifest gives 7 bytes, the size of the
    // second entry, so a plan that took the first one would also fail on the size.
    const std::vector<ZipDirectoryEntry> entries = {file_entry("x", 5), file_entry("dir/../x", 7)};
    auto plan = plan_partial_update(
        entries, laid_out({50, 50}), {{"x", {7, "h"}}}, {"x"}, [](const ZipDirectoryEntry&) { return true; },
        1000);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->entries, std::vector<std::size_t>{1});
}

TEST(PartialPlanTest, FallsBackWhenTheDirectoryDisagreesOrTheUpdateIsLarge) {
    const std::vector<ZipDirectoryEntry> entries = {file_entry("a", 10), file_entry("b", 10),
                                                    link_entry("l")};
    const auto spans = laid_out({100, 100, 50});
    struct Case {
        const char* label;
        FileMap manifest;
        std::set<std::string> needed;
        std::uint64_t archive_size;
        const char* error;
    };
    // The whole manifest is compared with the archive, not just the needed files: "z" and "b"
    // cause a fallback although only "a" is needed. In the last case the spans of "a" and "b"
    // merge to 200 bytes, and twice that is 400, just over the 399 of the archive. The other cases
    // use 10,000 so that this limit does not answer first.
    const Case cases[] = {
        {"file missing from the archive",
         {{"a", {10, "h"}}, {"z", {1, "h"}}},
         {"a"},
         10'000,
         "the archive has no entry for z"},
        {"size disagrees for an unchanged file",
         {{"a", {10, "h"}}, {"b", {11, "h"}}},
         {"a"},
         10'000,
         "the archive records 10 bytes for b, the manifest 11"},
        {"manifest file is a link in the archive",
         {{"l", {3, "h"}}},
         {"l"},
         10'000,
         "the archive holds l as a link"},
        {"more than half the archive",
         {{"a", {10, "h"}}, {"b", {10, "h"}}},
         {"a", "b"},
         399,
         "an update of 200 bytes is more than half of the 399-byte archive"},
    };
    for (const auto& c : cases) {
        // Links are reported as current, so "l" adds nothing to the fetch and the last case stays
        // at 200 bytes instead of 250.
        auto plan = plan_partial_update(
            entries, spans, c.manifest, c.needed, [](const ZipDirectoryEntry&) { return true; },
            c.archive_size);
        ASSERT_FALSE(plan.has_value()) << c.label;
        EXPECT_EQ(plan.error(), c.error) << c.label;
    }
}

}  // namespace
}  // namespace downloader
