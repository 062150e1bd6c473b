// The stored copy's version and archive size, answered again without a read only while the copy is the file
// that was read: any change to it is seen at the next question.
#include "commands/download/stored_copy_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../downloader/published_client.h"
#include "commands/download/last_verified_manifest.h"
#include "temp_dir.h"

namespace commands::download {
namespace {

namespace fs = std::filesystem;

// Every file counts as settled, so that each answer is kept.
constexpr std::int64_t kSettled = std::numeric_limits<std::int64_t>::max();

downloader::Manifest manifest_of(std::uint32_t version, std::uint64_t archive_size) {
    downloader::Manifest manifest;
    manifest.version = version;
    manifest.files["orvik"] = {6, test_support::md5_of("client")};
    manifest.archive = {"client.zip", archive_size, test_support::md5_of("archive")};
    return manifest;
}

TEST(StoredCopySummary, EveryChangeToTheCopyIsSeenAtTheNextQuestion) {
    test_support::TempDir root;
    const fs::path data = root / "data";
    const fs::path record = data / kLastVerifiedManifestName;
    using Summary = std::optional<StoredCopySummary>;
    struct Case {
        const char* name;
        std::function<void()> change;
        // Nothing expected: the question fails, as reading the copy does.
        std::optional<Summary> expected;
    };
    const std::vector<Case> cases = {
        {"written again", [&] { ASSERT_TRUE(write_last_verified_manifest(data, manifest_of(8, 2000))); },
         Summary(StoredCopySummary{8, 2000})},
        {"edited in place to the same length",
         [&] {
             std::string text = test_support::read_file(record);
             const auto at = text.find("\"version\":8");
             ASSERT_NE(at, std::string::npos) << text;
             text[at + 10] = '9';
             const auto modified = fs::last_write_time(record);
             test_support::write_file(record, text);
             // Within one tick of the file system's clock the time would not move; an editor's would.
             fs::last_write_time(record, modified - std::chrono::seconds(10));
         },
         Summary(StoredCopySummary{9, 2000})},
        {"damaged", [&] { test_support::write_file(record, "{"); }, std::nullopt},
        {"removed", [&] { fs::remove(record); }, Summary()},
        {"written anew", [&] { ASSERT_TRUE(write_last_verified_manifest(data, manifest_of(3, 30))); },
         Summary(StoredCopySummary{3, 30})},
    };
    ASSERT_TRUE(write_last_verified_manifest(data, manifest_of(7, 1234)));
    auto first = stored_copy_summary(data, kSettled);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(*first, Summary(StoredCopySummary{7, 1234}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Asked once before the change, so that a kept answer would be there to give.
        (void)stored_copy_summary(data, kSettled);
        c.change();
        for (int ask = 0; ask < 2; ++ask) {
            auto summary = stored_copy_summary(data, kSettled);
            if (!c.expected) {
                ASSERT_FALSE(summary);
                EXPECT_TRUE(summary.error().starts_with(kReadLastVerifiedError)) << summary.error();
            } else {
                ASSERT_TRUE(summary) << summary.error();
                EXPECT_EQ(*summary, *c.expected);
            }
        }
    }
    // Another data folder is another copy.
    auto elsewhere = stored_copy_summary(root / "elsewhere", kSettled);
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    EXPECT_EQ(*elsewhere, Summary());
}

}  // namespace
}  // namespace commands::download
