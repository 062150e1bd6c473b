// The path map behaves as the standard unordered map it replaces, keeps entries where they are, and visits
// them in the order they were added.
#include "downloader/manifest/file_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace downloader {
namespace {

ManifestEntry entry_of(std::uint64_t size) {
    return ManifestEntry{size, std::string(32, static_cast<char>('a' + size % 6))};
}

void expect_same(const FileMap& map, const std::unordered_map<std::string, ManifestEntry>& model) {
    ASSERT_EQ(map.size(), model.size());
    std::size_t visited = 0;
    for (const auto& [path, entry] : map) {
        ++visited;
        auto expected = model.find(path);
        ASSERT_NE(expected, model.end()) << path;
        EXPECT_EQ(entry, expected->second) << path;
    }
    EXPECT_EQ(visited, model.size());
    for (const auto& [path, entry] : model) {
        auto found = map.find(path);
        ASSERT_NE(found, map.end()) << path;
        EXPECT_EQ(found->second, entry) << path;
    }
}

// Every operation, thousands of times over a few thousand paths of every length, against the standard map:
// erased slots, reuse of them and every growth of the index on the way.
TEST(FileMap, AgreesWithTheStandardMapThroughAddsReplacesAndErases) {
    std::mt19937 random(2027);
    std::vector<std::string> paths;
    for (int i = 0; i < 3000; ++i)
        paths.push_back(i % 2 == 0 ? std::to_string(i) : "data/group/set" + std::to_string(i) + "/file.dat");
    // Paths longer than a block of path bytes holds, and paths with a NUL inside.
    for (int i = 0; i < 3000; i += 500) {
        paths[i] = std::string(70'000 + i, 'x') + std::to_string(i);
        paths[i + 1] = std::string("nul\0", 4) + std::to_string(i);
    }
    FileMap map;
    std::unordered_map<std::string, ManifestEntry> model;
    for (int step = 0; step < 60000; ++step) {
        const std::string& path = paths[random() % paths.size()];
        const auto size = static_cast<std::uint64_t>(step);
        switch (random() % 6) {
            case 0:
            case 1: {
                const bool added = map.insert_or_assign(path, entry_of(size)).second;
                EXPECT_EQ(added, model.insert_or_assign(path, entry_of(size)).second) << path;
                break;
            }
            case 2: {
                auto [at, added] = map.try_emplace(path, entry_of(size));
                auto [expected, model_added] = model.try_emplace(path, entry_of(size));
                EXPECT_EQ(added, model_added) << path;
                EXPECT_EQ(at->first, path);
                EXPECT_EQ(at->second, expected->second) << path;
                break;
            }
            case 3:
            case 4:
                EXPECT_EQ(map.erase(path), model.erase(path)) << path;
                break;
            case 5:
                EXPECT_EQ(map.contains(path), model.contains(path)) << path;
                break;
        }
        if (step % 5000 == 0) expect_same(map, model);
    }
    expect_same(map, model);

    auto odd = [](const auto& item) { return item.second.size % 2 == 1; };
    EXPECT_EQ(erase_if(map, odd), std::erase_if(model, odd));
    expect_same(map, model);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(paths[0]), map.end());
    EXPECT_THROW((void)map.at(paths[0]), std::out_of_range);
    map.emplace(paths[1], entry_of(1));
    EXPECT_EQ(map.at(paths[1]), entry_of(1));
}

TEST(FileMap, EntriesStayInPlaceAndAreVisitedInTheOrderFirstAdded) {
    FileMap map;
    map.reserve(2);
    const ManifestEntry* first = &map.try_emplace("first", entry_of(1)).first->second;
    // Far past the room reserved: the index is built again several times and new blocks are added.
    for (int i = 0; i < 5000; ++i) map.emplace("file" + std::to_string(i), entry_of(2));
    EXPECT_EQ(&map.at("first"), first);
    map.erase("file1");
    map.insert_or_assign("first", entry_of(3));
    EXPECT_EQ(&map.at("first"), first);
    EXPECT_EQ(first->size, 3u);
    map.emplace("file1", entry_of(4));

    std::vector<std::string> order;
    for (const auto& item : map) order.push_back(item.first);
    ASSERT_EQ(order.size(), 5001u);
    EXPECT_EQ(order[0], "first");
    EXPECT_EQ(order[1], "file0");
    EXPECT_EQ(order[2], "file2");
    EXPECT_EQ(order.back(), "file1");

    auto next = map.erase(map.find("file0"));
    EXPECT_EQ(next->first, "file2");
}

TEST(FileMap, EqualityIgnoresOrderAndCopiesStandApart) {
    const FileMap forward = {{"a", entry_of(1)}, {"b", entry_of(2)}, {"c", entry_of(3)}};
    FileMap backward;
    backward.emplace("c", entry_of(3));
    backward.emplace("b", entry_of(2));
    backward.emplace("a", entry_of(1));
    EXPECT_EQ(forward, backward);

    FileMap copy = forward;
    copy.at("b").size = 20;
    EXPECT_NE(copy, forward);
    EXPECT_EQ(forward.at("b"), entry_of(2));
    copy.erase("b");
    copy.emplace("d", entry_of(2));
    EXPECT_NE(copy, forward);  // as many entries, another path

    FileMap moved = std::move(copy);
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_TRUE(copy.empty());
    copy.emplace("e", entry_of(5));
    EXPECT_EQ(copy.size(), 1u);
}

}  // namespace
}  // namespace downloader
