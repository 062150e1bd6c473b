// The digesting thread behind an extraction: every placed file is recorded with the digest of exactly its
// bytes, in the order handed over (a file forgotten after its record stays forgotten), and files given up
// halfway are not recorded at all.
#include "downloader/inventory/file_digest_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "published_client.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;

struct stat status_of(const fs::path& path) {
    struct stat found {};
    EXPECT_EQ(::lstat(path.c_str(), &found), 0) << path;
    return found;
}

TEST(FileDigestQueue, RecordsPlacedFilesInTheOrderHandedOver) {
    test_support::TempDir root;
    KnownDigests known;
    struct File {
        fs::path path;
        std::string content;
    };
    // Small files, an empty one, and one larger than the queue may hold, handed over in uneven pieces.
    std::vector<File> files;
    for (std::uint32_t i = 0; i < 40; ++i)
        files.push_back({root / ("f" + std::to_string(i)), test_support::random_bytes(i * 997, i)});
    files.push_back(
        {root / "large", test_support::random_bytes(FileDigestQueue::kMaxQueuedBytes + 123'457, 99)});
    const fs::path given_up = root / "given-up";
    const fs::path replaced = root / "replaced";
    {
        FileDigestQueue queue(known);
        for (const auto& file : files) {
            test_support::write_file(file.path, file.content);
            std::string_view rest = file.content;
            for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
                const std::size_t take = std::min(rest.size(), piece);
                queue.update(rest.substr(0, take));
                rest.remove_prefix(take);
            }
            queue.finish_file(status_of(file.path));
        }
        // Bytes of a file that is then not placed leave no record, and do not leak into the next file.
        test_support::write_file(given_up, "given up");
        queue.update("given up");
        queue.abandon_file();
        // Recorded, then forgotten before being replaced: the forgetting comes after the record.
        test_support::write_file(replaced, "old");
        queue.update("old");
        queue.finish_file(status_of(replaced));
        queue.forget(status_of(replaced));
    }
    for (const auto& file : files) {
        EXPECT_EQ(known.digest_of(status_of(file.path)), test_support::md5_of(file.content)) << file.path;
    }
    EXPECT_EQ(known.digest_of(status_of(given_up)), std::nullopt);
    EXPECT_EQ(known.digest_of(status_of(replaced)), std::nullopt);
    EXPECT_EQ(known.size(), files.size());
}

}  // namespace
}  // namespace downloader
