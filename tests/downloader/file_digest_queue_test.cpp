// The digesting thread behind an extraction: every placed file is recorded with the digest of exactly its
// bytes, in the order handed over (a file forgotten after its record stays forgotten), and files given up
// halfway are not recorded at all.
#include "downloader/inventory/file_digest_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <thread>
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

// The stream (an archive arriving) is fed from a thread of its own while files are handed over: each gets the
// digest of exactly its own bytes, and a restart drops what the stream held before it. The files wait until
// the stream has been fed more than the queue holds, as an unpacking waits for the download: the stream's
// bytes may wait for file bytes to be digested with, but never so long that its feeder is held up.
// Asked to, the same thread takes every SHA-256 too.
class FileDigestQueueStream : public testing::TestWithParam<bool> {};

TEST_P(FileDigestQueueStream, DigestsAStreamFromAnotherThreadBesideTheFiles) {
    const bool with_sha256 = GetParam();
    test_support::TempDir root;
    KnownDigests known;
    const std::string dropped = test_support::random_bytes(3 * FileDigestQueue::kPieceSize + 5, 7);
    const std::string first = test_support::random_bytes(FileDigestQueue::kMaxQueuedBytes * 2 + 77, 8);
    const std::string second = test_support::random_bytes(1001, 9);
    std::vector<std::pair<fs::path, std::string>> files;
    for (std::uint32_t i = 0; i < 12; ++i)
        files.emplace_back(root / ("f" + std::to_string(i)), test_support::random_bytes(i * 150'001, i));
    FileDigests first_digest;
    FileDigests second_digest;
    {
        FileDigestQueue queue(known, with_sha256, with_sha256);
        std::promise<void> first_fed;
        std::thread stream([&] {
            auto feed = [&](std::string_view bytes) {
                for (std::size_t piece = 1; !bytes.empty(); piece = piece * 5 + 3) {
                    const std::size_t take = std::min(bytes.size(), piece);
                    queue.update_stream(bytes.substr(0, take));
                    bytes.remove_prefix(take);
                }
            };
            feed(dropped);
            queue.restart_stream();
            feed(first);
            first_fed.set_value();
            first_digest = queue.finish_stream();
            feed(second);
            second_digest = queue.finish_stream();
        });
        first_fed.get_future().wait();
        for (const auto& [path, content] : files) {
            test_support::write_file(path, content);
            queue.update(content);
            queue.finish_file(status_of(path));
        }
        stream.join();
    }
    auto digests_of = [&](std::string_view content) {
        return FileDigests{test_support::md5_of(content),
                           with_sha256 ? test_support::sha256_of(content) : std::string()};
    };
    EXPECT_EQ(first_digest, digests_of(first));
    EXPECT_EQ(second_digest, digests_of(second));
    for (const auto& [path, content] : files) {
        EXPECT_EQ(known.digests_of(status_of(path)), digests_of(content)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Md5AloneOrWithSha256, FileDigestQueueStream, testing::Bool());

}  // namespace
}  // namespace downloader
