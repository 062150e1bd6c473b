// An update by range and an update from the whole archive, run over the same publications as the download
// command runs them, end in the same install tree: content, links, folders and permission bits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/inventory/local_inventory.h"
#include "downloader/inventory/orphan_cleaner.h"
#include "downloader/update/apply_staged_update.h"
#include "downloader/update/download_run.h"
#include "http_test_server.h"
#include "published_client.h"
#include "scoped_env.h"
#include "tree_snapshot.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using test_support::BodyFault;
using test_support::RecordedRequest;
using test_support::TestResponse;
using test_support::ZipEntrySpec;
using test_support::ZipMethod;

ZipEntrySpec file(std::string name, std::string content, std::uint32_t mode = 0100644) {
    return {std::move(name), std::move(content), ZipMethod::deflate, mode};
}
ZipEntrySpec folder(std::string name) {
    return {std::move(name), "", ZipMethod::stored, 040755};
}
ZipEntrySpec link(std::string name, std::string target) {
    return {std::move(name), std::move(target), ZipMethod::stored, 0120777};
}

// Publishes `entries` in their order; the manifest lists the regular files but those named in `unlisted`.
test_support::PublishedClient publish(const fs::path& folder, const std::vector<ZipEntrySpec>& entries,
                                      const std::vector<std::string>& unlisted = {}) {
    test_support::PublishedClient published;
    published.archive_path = folder / "client.zip";
    fs::create_directories(folder);
    test_support::write_zip(published.archive_path, entries);
    for (const auto& entry : entries) {
        const std::uint32_t type = entry.unix_mode.value_or(0100644) & 0170000;
        if (type != 0100000 || std::ranges::find(unlisted, entry.name) != unlisted.end()) continue;
        published.files[entry.name] = entry.content;
        published.manifest.files[entry.name] = {entry.content.size(), test_support::md5_of(entry.content)};
    }
    published.manifest.version = 1;
    published.manifest.archive = {"client.zip", fs::file_size(published.archive_path),
                                  *hash_file(published.archive_path)};
    return published;
}

const std::vector<ZipEntrySpec> kVersionOne = {
    file("orvik", test_support::random_bytes(20'000, 1), 0100755),
    file("data/a.bin", test_support::random_bytes(200'000, 2)),
    file("data/b.bin", test_support::random_bytes(200'000, 3)),
    file("tools/run.sh", "#!/bin/sh\nexec ./orvik\n"),
    file("modules/x.lua", "-- version one\n"),
    link("current", "data"),
};

// Version one with "modules/x.lua" changed (so that an update is due) and `change` applied.
std::vector<ZipEntrySpec> version_two(const std::function<void(std::vector<ZipEntrySpec>&)>& change) {
    auto entries = kVersionOne;
    entries[4].content = "-- version two\n";
    change(entries);
    return entries;
}

// The paths whose kind, mode or content differ between two snapshots, with the two modes.
std::vector<std::string> differences(const std::map<std::string, std::string>& left,
                                     const std::map<std::string, std::string>& right) {
    auto mode_of = [](const std::map<std::string, std::string>& tree, const std::string& path) {
        auto found = tree.find(path);
        return found == tree.end() ? std::string("absent") : found->second.substr(0, found->second.find(' '));
    };
    std::vector<std::string> paths;
    for (const auto& [path, description] : left)
        if (!right.contains(path) || right.at(path) != description) paths.push_back(path);
    for (const auto& [path, description] : right)
        if (!left.contains(path)) paths.push_back(path);
    for (auto& path : paths) path += " (" + mode_of(left, path) + " / " + mode_of(right, path) + ")";
    return paths;
}

class RangeUpdateTree : public testing::Test {
  protected:
    void SetUp() override {
        auto created = HttpClient::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        client_ = *created;
    }

    void serve(const test_support::PublishedClient& published) {
        server_.set_route("/client.zip", TestResponse{.body = published.archive_bytes()});
    }

    // As the download command runs an update: orphans removed (unless the game runs), then the run; a staged
    // result is applied at once, as after the game closed.
    void update(const test_support::PublishedClient& published, bool staged) {
        const FileMap local = read_local_files(install_);
        if (!staged) clean_orphaned_files(install_, published.manifest.files);
        auto outcome = run_download(events_, *client_, server_.base_url(), install_, published.manifest,
                                    local, std::nullopt, staged);
        if (staged) {
            ASSERT_TRUE(std::holds_alternative<Staged>(outcome));
            clean_orphaned_files(install_, published.manifest.files);
            auto applied = apply_staged_update(events_, *client_, std::get<Staged>(outcome).update, install_,
                                               std::nullopt);
            ASSERT_TRUE(applied.success) << applied.errors.at(0);
        } else {
            ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
        }
    }

    // The install that version one and then `next` leave, by range or from the whole archive.
    std::map<std::string, std::string> tree_after(const test_support::PublishedClient& one,
                                                  const test_support::PublishedClient& next, bool by_range,
                                                  bool staged) {
        std::error_code ignored;
        fs::remove_all(root_ / "share", ignored);
        serve(one);
        update(one, false);
        // Left by an earlier version or by hand: the manifest lists neither.
        test_support::write_file(install_ / "notes/readme.txt", "stale notes");
        test_support::write_file(install_ / "screenshots/shot.png", "player's picture");
        serve(next);
        const std::size_t before = server_.requests().size();
        {
            test_support::ScopedEnv whole(kWholeArchiveVariable, by_range ? nullptr : "1");
            update(next, staged);
        }
        const auto requests = server_.requests();
        std::size_t whole_downloads = 0;
        entry_bytes_ = 0;
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (!requests[i].header("Range")) ++whole_downloads;
            if (!requests[i].asks_for_end()) entry_bytes_ += range_bytes(requests[i]);
        }
        // Otherwise the comparison would be of one path with itself.
        EXPECT_EQ(whole_downloads, by_range ? 0u : 1u);
        EXPECT_EQ(read_local_files(install_), next.manifest.files);
        return test_support::snapshot_tree(install_);
    }

    // Bytes of the ranges "bytes=A-B,C-D..." a request asks for; 0 without a Range header.
    static std::uint64_t range_bytes(const RecordedRequest& request) {
        std::uint64_t total = 0;
        const std::string header = request.header("Range").value_or("bytes=");
        std::string_view ranges = std::string_view(header).substr(6);
        while (!ranges.empty()) {
            const auto comma = ranges.find(',');
            const std::string range(ranges.substr(0, comma));
            const auto dash = range.find('-');
            total += std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(0, dash)) + 1;
            ranges = comma == std::string_view::npos ? std::string_view() : ranges.substr(comma + 1);
        }
        return total;
    }

    test_support::TempDir root_;
    const fs::path install_ = root_ / "share/Quorvin/orvik";
    // Bytes the last update by range asked for beyond the archive's end.
    std::uint64_t entry_bytes_ = 0;
    test_support::HttpTestServer server_;
    std::shared_ptr<HttpClient> client_;
    test_support::RecordingSink events_;
};

TEST_F(RangeUpdateTree, BothPathsEndInTheSameTree) {
    struct Case {
        const char* label;
        std::function<void(std::vector<ZipEntrySpec>&)> change;
        std::vector<std::string> unlisted;
        // A path and the permission bits it must end with.
        std::string path;
        unsigned permissions;
    };
    const Case cases[] = {
        {"executable bit added, same bytes",
         [](auto& e) { e[3].unix_mode = 0100755; },
         {},
         "tools/run.sh",
         0755},
        {"executable bit dropped, same bytes", [](auto& e) { e[0].unix_mode = 0100644; }, {}, "orvik", 0644},
        {"data file's mode narrowed, same bytes",
         [](auto& e) { e[1].unix_mode = 0100600; },
         {},
         "data/a.bin",
         0600},
        {"archive entry the manifest does not list",
         [](auto& e) { e.push_back(file("notes/readme.txt", "fresh notes")); },
         {"notes/readme.txt"},
         "orvik",
         0755},
        {"empty folder entry", [](auto& e) { e.push_back(folder("logs/")); }, {}, "logs", 0},
        {"link retargeted and a mode changed",
         [](auto& e) {
             e[5].content = "modules";
             e[4].unix_mode = 0100755;
         },
         {},
         "modules/x.lua",
         0755},
    };
    for (const bool staged : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (staged ? ", staged" : ""));
            const auto one = publish(root_ / "cdn1", kVersionOne);
            const auto next = publish(root_ / "cdn2", version_two(c.change), c.unlisted);

            const auto whole = tree_after(one, next, false, staged);
            const auto by_range = tree_after(one, next, true, staged);

            EXPECT_EQ(differences(whole, by_range), std::vector<std::string>{});
            // Only the changed module's entry (and what lies between ranges merged with it) is fetched: a
            // file whose mode alone changed takes it from the directory, unless the update waits to be
            // applied.
            if (!staged) {
                EXPECT_LT(entry_bytes_, 100'000u);
            }
            ASSERT_TRUE(by_range.contains(c.path)) << c.path;
            const auto mode = static_cast<unsigned>(
                std::stoul(by_range.at(c.path).substr(0, by_range.at(c.path).find(' '))));
            if (S_ISREG(mode)) {
                EXPECT_EQ(mode & 07777u, c.permissions) << c.path;
            } else {
                EXPECT_TRUE(S_ISDIR(mode)) << c.path;
            }
            // Files the manifest does not list are gone, from either source.
            EXPECT_FALSE(by_range.contains("notes/readme.txt"));
            EXPECT_FALSE(by_range.contains("screenshots/shot.png"));
        }
    }
}

// The speed of every progress event is over the same bytes as its received count: the directory, fetched
// first, counts in both. Its answer is held back for a while, so that an attempt's elapsed time (received /
// speed) is at least that long.
TEST_F(RangeUpdateTree, ProgressSpeedCountsTheDirectoryAsReceivedDoes) {
    const auto one = publish(root_ / "cdn1", kVersionOne);
    serve(one);
    update(one, false);
    const auto next = publish(
        root_ / "cdn2", version_two([](auto& e) { e[1].content = test_support::random_bytes(100'000, 9); }));
    const std::string bytes = next.archive_bytes();
    server_.set_responder("/client.zip", [&](const RecordedRequest& request) {
        if (!request.asks_for_end()) return TestResponse{.body = bytes};
        return TestResponse{.body = bytes,
                            .fault = BodyFault::stall,
                            .fault_offset = 0,
                            .delay = std::chrono::milliseconds(300)};
    });
    events_.clear();
    const std::size_t before = server_.requests().size();

    auto outcome = run_download(events_, *client_, server_.base_url(), install_, next.manifest,
                                read_local_files(install_), std::nullopt, false);

    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    const auto requests = server_.requests();
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); ++i) EXPECT_TRUE(requests[i].header("Range"));
    auto progress = events_.payloads("download-progress");
    ASSERT_FALSE(progress.empty());
    for (const auto& event : progress) {
        const auto received = event["received"].get<std::uint64_t>();
        const double speed = event["speed"].get<double>();
        ASSERT_GT(speed, 0.0) << event.dump();
        EXPECT_GE(static_cast<double>(received) / speed, 0.29) << event.dump();
    }
    EXPECT_EQ(progress.back()["received"], progress.back()["total"]);
}

}  // namespace
}  // namespace downloader
