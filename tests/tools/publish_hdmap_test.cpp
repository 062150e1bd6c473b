// Publishing an HD map folder: the revision folder, "latest.json", and the names that cannot be served.
#include "publisher/publish_hdmap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The output folder lies beside the HD map folder, as publishing into the source is refused. The
// folders appear only when a test writes into them.
class PublishHdmap : public testing::Test {
  protected:
    test_support::TempDir tmp_;
    const fs::path hdmap_ = tmp_ / "hdmap";
    const fs::path out_ = tmp_ / "cdn";
};

TEST_F(PublishHdmap, RevisionFolderHoldsTheFilesThatLatestJsonNames) {
    write_file(hdmap_ / "world.otbm", std::string(70'000, 'w'));
    // An empty file is still part of the map and must be listed with size 0, not skipped.
    write_file(hdmap_ / "empty.png", "");
    // What an installed HD map folder holds besides the map.
    write_file(hdmap_ / "atlas.json", R"({"rev":"r0"})");
    write_file(hdmap_ / "world.otbm.part", "cut short");
    // Written before publishing, to show that a new revision leaves the folder of an older one
    // alone.
    write_file(out_ / "r0/old.otbm", "older revision");

    auto published = publisher::publish_hdmap(hdmap_, out_, "2024-06.1");
    ASSERT_TRUE(published) << published.error();
    // Of the four files in the folder two count: atlas.json and the unfinished .part download are
    // left out.
    EXPECT_EQ(published->files.size(), 2u);
    EXPECT_FALSE(published->signature);

    const auto latest = nlohmann::json::parse(read_file(out_ / "latest.json"));
    // Both sides are parsed and dumped by the same library, which sorts object keys, so spacing
    // and key order in the written file do not matter, but an extra or missing field does.
    EXPECT_EQ(latest.dump(), nlohmann::json::parse(R"({
        "rev": "2024-06.1",
        "files": {
          "empty.png": {"size": 0, "hash": "d41d8cd98f00b204e9800998ecf8427e",
            "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
          "world.otbm": {"size": 70000, "hash": "358bb2c374b8e12a5af8e82d47491a08",
            "sha256": "db47afad267c941228823fafe1a7c426d668a065ebe6db504c6be234d1f88989"}
        }})")
                                 .dump());
    EXPECT_EQ(read_file(out_ / "2024-06.1/world.otbm"), read_file(hdmap_ / "world.otbm"));
    EXPECT_TRUE(fs::exists(out_ / "2024-06.1/empty.png"));
    EXPECT_FALSE(fs::exists(out_ / "2024-06.1/atlas.json"));
    EXPECT_FALSE(fs::exists(out_ / "2024-06.1/world.otbm.part"));
    // Earlier revisions stay, so launchers still fetching them are not cut off.
    EXPECT_EQ(read_file(out_ / "r0/old.otbm"), "older revision");
}

// File names and the revision become parts of URLs, and the revision also names a folder, so both
// are checked before anything is published.
TEST_F(PublishHdmap, RefusesWhatTheSynchronisationCouldNotFetch) {
    write_file(hdmap_ / "world.otbm", "w");
    // One level too deep: the file lies in "sub" and not directly in the HD map folder.
    write_file(tmp_ / "nested/sub/a.otbm", "a");
    write_file(tmp_ / "spaced/a b.otbm", "a");
    // Unescaped in a URL, the question mark would end the path and start a query.
    write_file(tmp_ / "query/a?.otbm", "a");
    // A server would decode "%20" to a space and look for another file, so a percent sign is
    // refused although it looks like an escape already made.
    write_file(tmp_ / "percent/a%20b.otbm", "a");
    struct Case {
        fs::path input;
        fs::path out;
        std::string rev;
        std::string error;
    };
    const std::string t = tmp_.path().string();
    // Each row has a single fault, the rest of its arguments being valid. A slash in the revision
    // would add a folder level, and ".." would lead out of the output folder.
    const Case cases[] = {
        {hdmap_, out_, "", "Invalid revision: "},
        {hdmap_, out_, "..", "Invalid revision: .."},
        {hdmap_, out_, "r/1", "Invalid revision: r/1"},
        {hdmap_, out_, "r#1", "Invalid revision: r#1"},
        {tmp_ / "missing", out_, "r1", "Not a folder: " + t + "/missing"},
        {hdmap_, hdmap_ / "cdn", "r1", "Output folder lies inside the published folder: " + t + "/hdmap/cdn"},
        {tmp_ / "nested", out_, "r1", "HD map files must lie directly in the HD map folder: sub/a.otbm"},
        {tmp_ / "spaced", out_, "r1", "File name cannot stand in a URL unescaped: a b.otbm"},
        {tmp_ / "query", out_, "r1", "File name cannot stand in a URL unescaped: a?.otbm"},
        {tmp_ / "percent", out_, "r1", "File name cannot stand in a URL unescaped: a%20b.otbm"},
    };
    for (const auto& row : cases) {
        auto published = publisher::publish_hdmap(row.input, row.out, row.rev);
        ASSERT_FALSE(published) << row.error;
        EXPECT_EQ(published.error(), row.error);
    }
    // No refused row may leave a latest.json, since launchers would follow it to a revision that
    // was never completed.
    EXPECT_FALSE(fs::exists(out_ / "latest.json"));
}

}  // namespace
