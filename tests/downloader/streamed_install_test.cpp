// A first install unpacked while its archive downloads, against a loopback CDN: the unpacking keeps pace with
// the download, nothing reaches the install folder before every check passed, and each way this can go wrong
// (no ranges, lying ranges, a directory that is not the archive's, a dropped or wrong body, hostile entries,
// a pause) ends in a verified install or an untouched one.
#include "downloader/update/streamed_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "downloader/inventory/local_inventory.h"
#include "downloader/net/transfer_cancel.h"
#include "downloader/update/directory_fetch.h"
#include "downloader/update/download_run.h"
#include "http_test_server.h"
#include "published_client.h"
#include "recorded_retry_clock.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::BodyFault;
using test_support::RangeMode;
using test_support::RecordedRequest;
using test_support::TestResponse;

// Incompressible files: the archive is several times the first fetch of its end, so the run unpacks while it
// downloads.
std::map<std::string, std::string> bulky_files() {
    std::map<std::string, std::string> files{{"orvik", "client binary"}};
    for (std::uint32_t i = 0; i < 6; ++i)
        files["data/pack_" + std::to_string(i) + ".bin"] = test_support::random_bytes(90'000, 40 + i);
    return files;
}

std::size_t files_below(const fs::path& root) {
    std::size_t found = 0;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        if (it->is_regular_file()) ++found;
    }
    return found;
}

bool has_entries(const fs::path& folder) {
    std::error_code ignored;
    return fs::is_directory(folder, ignored) && !fs::is_empty(folder, ignored);
}

// Records every event and runs `hook` on each.
class HookedSink final : public runtime::EventSink {
  public:
    void emit(std::string_view name, const ordered_json& payload) override {
        recorded.emit(name, payload);
        if (hook) hook(name, payload);
    }
    std::function<void(std::string_view, const ordered_json&)> hook;
    test_support::RecordingSink recorded;
};

class StreamedInstall : public testing::Test {
  public:
    void SetUp() override {
        auto created = HttpClient::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        client_ = *created;
    }

    DownloadOutcome run(const Manifest& manifest) {
        return run_download(sink_, *client_, server_.base_url(), install_, manifest,
                            read_local_files(install_), std::nullopt, false, nullptr, &clock_);
    }

    std::vector<RecordedRequest> body_requests() const {
        return test_support::without_end_requests(server_.requests());
    }

    test_support::TempDir root_;
    const fs::path install_ = root_ / "share/Quorvin/orvik";
    const fs::path temp_ = root_ / "share/Quorvin/temp";
    const fs::path unpacking_ = temp_ / "client.zip.unpacking";
    test_support::HttpTestServer server_;
    std::shared_ptr<HttpClient> client_;
    HookedSink sink_;
    test_support::RecordedRetryClock clock_;
};

TEST_F(StreamedInstall, EntriesAreUnpackedWhileTheArchiveIsStillArriving) {
    auto published = test_support::publish_client(root_ / "cdn", bulky_files());
    const std::uint64_t size = published.manifest.archive.size;
    ASSERT_GT(size, 4 * kInitialTailFetch);
    server_.set_route("/client.zip", TestResponse{.body = published.archive_bytes(),
                                                  .fault = BodyFault::dribble,
                                                  .delay = std::chrono::milliseconds(15),
                                                  .chunk_size = 16 * 1024});
    // What the unpacking folder and the install folder hold when the download is nearly done.
    std::size_t unpacked_before_the_end = 0;
    bool install_seen_early = false;
    sink_.hook = [&](std::string_view name, const ordered_json& payload) {
        if (name != "download-progress" || unpacked_before_the_end > 0) return;
        if (payload["received"].get<std::uint64_t>() * 10 < size * 9) return;
        unpacked_before_the_end = files_below(unpacking_);
        install_seen_early = has_entries(install_);
    };

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    EXPECT_EQ(read_local_files(install_), published.manifest.files);
    EXPECT_GT(unpacked_before_the_end, 2u) << "the entries already downloaded were unpacked meanwhile";
    EXPECT_FALSE(install_seen_early);
    EXPECT_FALSE(fs::exists(temp_));
    // The directory from the end, then the archive once.
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=-" + std::to_string(kInitialTailFetch));
    EXPECT_FALSE(requests[1].header("Range").has_value());
    // The events of any install: progress up to the whole archive, the two steps, the end.
    auto events = sink_.recorded.events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[events.size() - 4].second["received"], size);
    EXPECT_EQ(events[events.size() - 3].second.dump(), R"({"step":"unpacking"})");
    EXPECT_EQ(events[events.size() - 2].second.dump(), R"({"step":"verifying"})");
    EXPECT_EQ(events.back().first, "download-complete");
    EXPECT_EQ(events.back().second["files_downloaded"], published.manifest.files.size());
}

struct StreamCase {
    const char* name;
    // Sets up the CDN's answers for `archive` (the published bytes); `other` is the same files packed in
    // another order, which has the same size.
    std::function<void(test_support::HttpTestServer&, const std::string& archive, const std::string& other)>
        serve;
    bool installed;
    // Requests for the whole archive; the others ask for its end or go on from bytes on disk.
    std::ptrdiff_t whole_gets;
};

class StreamCases : public StreamedInstall, public testing::WithParamInterface<StreamCase> {};

TEST_P(StreamCases, EndVerifiedOrWithTheInstallFolderUntouched) {
    const auto& row = GetParam();
    auto files = bulky_files();
    auto published = test_support::publish_client(root_ / "cdn", files);
    // The same entries in reverse order: another directory for an archive of the same length.
    std::vector<test_support::ZipEntrySpec> reversed;
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        reversed.push_back({it->first, it->second, test_support::ZipMethod::deflate, {}});
    test_support::write_zip(root_ / "other.zip", reversed);
    const std::string other = test_support::read_file(root_ / "other.zip");
    ASSERT_EQ(other.size(), published.manifest.archive.size);
    row.serve(server_, published.archive_bytes(), other);
    // Whatever is served, nothing may appear in the install folder before the checks pass.
    bool install_seen_early = false;
    sink_.hook = [&](std::string_view name, const ordered_json&) {
        if (name == "download-progress" && has_entries(install_)) install_seen_early = true;
    };

    auto outcome = run(published.manifest);

    EXPECT_FALSE(install_seen_early);
    const auto requests = server_.requests();
    EXPECT_EQ(std::ranges::count_if(requests, [](const auto& request) { return !request.header("Range"); }),
              row.whole_gets);
    EXPECT_FALSE(fs::exists(temp_));
    if (row.installed) {
        ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
        EXPECT_EQ(read_local_files(install_), published.manifest.files);
    } else {
        ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
        EXPECT_FALSE(has_entries(install_));
    }
}

void serve_whole(test_support::HttpTestServer& server, const std::string& archive, RangeMode ranges) {
    server.set_route("/client.zip", TestResponse{.body = archive, .ranges = ranges});
}

INSTANTIATE_TEST_SUITE_P(
    StreamedInstall, StreamCases,
    testing::Values(
        StreamCase{"ServerWithoutRanges",
                   [](auto& server, const auto& archive, const auto&) {
                       serve_whole(server, archive, RangeMode::ignore);
                   },
                   true, 1},
        StreamCase{"ServerWhoseRangesLie",
                   [](auto& server, const auto& archive, const auto&) {
                       serve_whole(server, archive, RangeMode::shifted_body);
                   },
                   true, 1},
        // The end of another archive of the same length: unpacked by a directory that is not the checked
        // archive's, the attempt fails; the next one unpacks the archive it left, without fetching it again.
        StreamCase{"DirectoryOfAnotherArchive",
                   [](auto& server, const auto& archive, const auto& other) {
                       server.set_responder("/client.zip", [archive, other](const RecordedRequest& request) {
                           return TestResponse{.body = request.asks_for_end() ? other : archive};
                       });
                   },
                   true, 1},
        // The attempt after a dropped connection goes on from the bytes on disk rather than from the start.
        StreamCase{"DroppedConnection",
                   [](auto& server, const auto& archive, const auto&) {
                       auto served = std::make_shared<std::atomic<int>>(0);
                       server.set_responder("/client.zip", [archive, served](const RecordedRequest& request) {
                           if (request.asks_for_end() || ++*served > 1) return TestResponse{.body = archive};
                           return TestResponse{.body = archive,
                                               .fault = BodyFault::drop_connection,
                                               .fault_offset = archive.size() / 2};
                       });
                   },
                   true, 1},
        // The same wrong bytes twice: the server is at fault, and no more attempts are spent on it.
        StreamCase{"WrongBodyEveryTime",
                   [](auto& server, const auto& archive, const auto&) {
                       server.set_route("/client.zip",
                                        TestResponse{.body = archive, .fault = BodyFault::wrong_body});
                   },
                   false, 2},
        // A byte damaged on the way: that entry alone is fetched again by range, and the checked archive is
        // unpacked without another whole download.
        StreamCase{"DamagedOnTheWay",
                   [](auto& server, const auto& archive, const auto&) {
                       auto served = std::make_shared<std::atomic<int>>(0);
                       server.set_responder("/client.zip", [archive, served](const RecordedRequest& request) {
                           TestResponse response{.body = archive, .headers = {{"ETag", "\"v1\""}}};
                           if (!request.header("Range") && ++*served == 1)
                               response.body[archive.size() / 3] ^= 1;
                           return response;
                       });
                   },
                   true, 1}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(StreamedInstall, EntriesLeadingOutsideAreSkipped) {
    auto files = bulky_files();
    auto published = test_support::publish_client(
        root_ / "cdn", files, "client.zip",
        {{"../escaped.txt", "out", test_support::ZipMethod::deflate, {}},
         {"data/up", "../../../..", test_support::ZipMethod::stored, 0120777u},
         {"data/up/planted.txt", "through the link", test_support::ZipMethod::deflate, {}}});
    // Listed, since only listed files are unpacked: where it lands shows whether the skipped link was
    // followed.
    published.manifest.files["data/up/planted.txt"] = {16, test_support::md5_of("through the link")};
    server_.set_route("/client.zip", TestResponse{.body = published.archive_bytes()});

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    const FileMap installed = read_local_files(install_);
    for (const auto& [path, entry] : published.manifest.files) EXPECT_EQ(installed.at(path), entry) << path;
    // The entry below the skipped link is written where the link would have been: inside.
    EXPECT_TRUE(fs::is_regular_file(install_ / "data/up/planted.txt"));
    EXPECT_FALSE(fs::exists(root_ / "share/Quorvin/escaped.txt"));
    EXPECT_FALSE(fs::exists(root_ / "share/escaped.txt"));
    EXPECT_FALSE(fs::exists(root_ / "planted.txt"));
    std::error_code ignored;
    EXPECT_FALSE(fs::is_symlink(install_ / "data/up", ignored));
}

// Whatever lies at the unpacking folder's name before a run (left by another program, or planted) is removed
// as itself: a link is never followed into what it points at, and a FIFO is not waited on.
TEST_F(StreamedInstall, WhatLiesAtTheUnpackingFoldersNameIsRemovedNotFollowed) {
    auto published = test_support::publish_client(root_ / "cdn", bulky_files());
    server_.set_route("/client.zip", TestResponse{.body = published.archive_bytes()});
    const fs::path outside = root_ / "outside";
    const std::vector<std::pair<std::string, std::function<void()>>> plants{
        {"link to a folder outside", [&] { fs::create_directory_symlink(outside, unpacking_); }},
        {"link to a file outside", [&] { fs::create_symlink(outside / "keep.txt", unpacking_); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(unpacking_.c_str(), 0600), 0); }},
    };
    for (const auto& [what, plant] : plants) {
        SCOPED_TRACE(what);
        std::error_code ignored;
        fs::remove_all(install_, ignored);
        fs::remove_all(outside, ignored);
        test_support::write_file(outside / "keep.txt", "kept");
        fs::create_directories(temp_);
        plant();

        auto outcome = run(published.manifest);

        ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
        EXPECT_EQ(read_local_files(install_), published.manifest.files);
        EXPECT_EQ(test_support::read_file(outside / "keep.txt"), "kept");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

TEST_F(StreamedInstall, APauseKeepsThePartialArchiveAndTheNextRunGoesOn) {
    auto published = test_support::publish_client(root_ / "cdn", bulky_files());
    const std::string archive = published.archive_bytes();
    server_.set_route("/client.zip", TestResponse{.body = archive,
                                                  .fault = BodyFault::dribble,
                                                  .delay = std::chrono::milliseconds(10),
                                                  .chunk_size = 16 * 1024});
    std::atomic<bool> flag{false};
    sink_.hook = [&](std::string_view name, const ordered_json& payload) {
        if (name == "download-progress" && payload["received"].get<std::uint64_t>() * 2 > archive.size())
            flag = true;
    };
    {
        TransferCancelScope watch(flag);
        auto outcome = run(published.manifest);
        auto* failed = std::get_if<Failed>(&outcome);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->errors, std::vector<std::string>{"Download paused"});
    }
    EXPECT_FALSE(has_entries(install_));
    EXPECT_FALSE(fs::exists(unpacking_));
    const auto kept = fs::file_size(temp_ / "client.zip");
    EXPECT_LT(kept, archive.size());
    EXPECT_TRUE(fs::is_regular_file(temp_ / "client.zip.resume"));

    sink_.hook = nullptr;
    server_.set_route("/client.zip", TestResponse{.body = archive});
    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    EXPECT_EQ(read_local_files(install_), published.manifest.files);
    auto requests = body_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
}

// A connection dropped in the middle of a first install costs a wait, not the bytes: the next attempt goes
// on from them by range, unpacking again while it downloads, so the server sends the archive about once.
TEST_F(StreamedInstall, ADroppedConnectionKeepsTheBytesAndTheNextAttemptGoesOn) {
    auto published = test_support::publish_client(root_ / "cdn", bulky_files());
    const std::string archive = published.archive_bytes();
    const std::uint64_t size = archive.size();
    auto whole_gets = std::make_shared<std::atomic<int>>(0);
    server_.set_responder("/client.zip", [archive, whole_gets](const RecordedRequest& request) {
        TestResponse response{.body = archive, .headers = {{"ETag", "\"a1\""}}};
        if (!request.header("Range") && ++*whole_gets == 1) {
            response.fault = BodyFault::drop_connection;
            response.fault_offset = archive.size() * 6 / 10;
        } else if (!request.asks_for_end()) {
            // The rest arrives slowly enough to see the unpacking keep pace.
            response.fault = BodyFault::dribble;
            response.delay = std::chrono::milliseconds(15);
            response.chunk_size = 8 * 1024;
        }
        return response;
    });
    std::uint64_t kept_at_wait = 0;
    bool record_at_wait = false;
    clock_.on_sleep = [&](std::chrono::milliseconds) {
        std::error_code ignored;
        kept_at_wait = fs::file_size(temp_ / "client.zip", ignored);
        record_at_wait = fs::is_regular_file(temp_ / "client.zip.resume");
        return true;
    };
    std::uint64_t highest = 0;
    bool went_back = false;
    std::size_t unpacked_before_the_end = 0;
    sink_.hook = [&](std::string_view name, const ordered_json& payload) {
        if (name != "download-progress") return;
        const auto received = payload["received"].get<std::uint64_t>();
        if (received < highest) went_back = true;
        highest = std::max(highest, received);
        if (unpacked_before_the_end == 0 && kept_at_wait > 0 && received * 10 >= size * 8 && received < size)
            unpacked_before_the_end = files_below(unpacking_);
    };

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    EXPECT_EQ(read_local_files(install_), published.manifest.files);
    EXPECT_FALSE(fs::exists(temp_));
    ASSERT_EQ(clock_.waits.size(), 1u);
    EXPECT_EQ(clock_.waits[0], retry_delay(1, 0.5));
    EXPECT_GT(kept_at_wait, 0u) << "the bytes received were kept through the wait";
    EXPECT_TRUE(record_at_wait);
    // The whole archive once, then its end again and the rest by range from the bytes kept.
    auto requests = body_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range").has_value());
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kept_at_wait) + "-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"a1\"");
    // What the server sent: the archive about once (what the reset lost and two directory fetches beside).
    EXPECT_LT(server_.body_bytes_sent(), size + size * 6 / 10 - kept_at_wait + 2 * kInitialTailFetch + 1);
    EXPECT_GT(unpacked_before_the_end, 2u) << "the second attempt unpacked while it downloaded";
    EXPECT_FALSE(went_back) << "the bar never moves backwards";
    auto retries = sink_.recorded.payloads("download-retry");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0]["attempt"], 2);
    EXPECT_TRUE(retries[0]["reason"].get<std::string>().starts_with("Attempt 1: Stream error: "));
}

TEST(CanStreamInstall, OnlyIntoNothingOnTheSameFileSystem) {
    test_support::TempDir root;
    const fs::path temp = root / "temp";
    fs::create_directories(temp);
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool expected;
    };
    const Row rows[] = {
        {"missing, parent missing too", [](const fs::path&) {}, true},
        {"empty folder", [](const fs::path& install) { fs::create_directories(install); }, true},
        {"folder holding a file",
         [](const fs::path& install) { test_support::write_file(install / "screenshots/mine.png", "x"); },
         false},
        {"folder holding an empty folder",
         [](const fs::path& install) { fs::create_directories(install / "maps"); }, false},
        {"link to an empty folder",
         [&](const fs::path& install) {
             fs::create_directories(root / "elsewhere");
             fs::create_directories(install.parent_path());
             fs::create_directory_symlink(root / "elsewhere", install);
         },
         false},
        {"a file", [](const fs::path& install) { test_support::write_file(install, "x"); }, false},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path install = root / ("case" + std::to_string(round++)) / "share/orvik";
        row.make(install);
        EXPECT_EQ(can_stream_install(install, temp), row.expected);
    }
    // A temporary folder that does not exist cannot take the unpacked client.
    EXPECT_FALSE(can_stream_install(root / "fresh/orvik", root / "no-temp"));
}

}  // namespace
}  // namespace downloader
