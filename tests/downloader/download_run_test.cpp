// The download run against a loopback CDN: up to date, install, every failing attempt, retries, progress,
// staging, hostile archives, post-extraction checks and recovery from an interrupted install.
#include "downloader/update/download_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "downloader/archive/extract_zip.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/net/transfer_cancel.h"
#include "downloader/update/archive_mend.h"
#include "http_test_server.h"
#include "published_client.h"
#include "recorded_retry_clock.h"
#include "scoped_env.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::BodyFault;
using test_support::HttpTestServer;
using test_support::TestResponse;

// Drives run_download from start to finish against an HTTP server in the same process and checks
// what it returns, which events it sends, what it asks the server for and what it leaves on disk.
// A test usually publishes a small client as an archive with its manifest, sets up the server's
// answers, prepares the install folder and calls run. The fixture shares the install and temporary
// folders, the server, the event recorder and a recorded retry clock between these steps. Pauses
// are simulated by raising a flag watched by a TransferCancelScope, and a later run in the same
// test then shows what could be picked up again.
const std::map<std::string, std::string> kClientFiles = {
    {"orvik", "client binary"},
    {"data/things/items.otb", std::string(5000, 'i')},
    {"modules/client/client.lua", "-- entry\n"},
};

// The payloads are compared as dumped text, so the key order and the 0.0 of a floating-point speed
// both count. The speed is fixed at zero to match progress_events, which blanks it.
ordered_json progress(std::uint64_t received, std::uint64_t total) {
    return ordered_json{{"received", received}, {"total", total}, {"speed", 0.0}, {"phase", "client"}};
}

// Builds the closing payload in the order the page receives it; comparing dumps would show a
// reordered key as well as a wrong value.
ordered_json complete(bool success, std::vector<std::string> errors, std::uint32_t files) {
    return ordered_json{{"success", success}, {"errors", errors}, {"files_downloaded", files}};
}

// Every manifest file is installed with its size and digest (unlisted extras may sit beside them).
void expect_installed(const fs::path& install, const Manifest& manifest) {
    FileMap installed = read_local_files(install);
    for (const auto& [path, entry] : manifest.files) {
        auto found = installed.find(path);
        ASSERT_NE(found, installed.end()) << path;
        EXPECT_EQ(found->second, entry) << path;
    }
}

// Every regular file below `root`, as relative paths.
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        if (it->is_regular_file()) found.insert(fs::relative(it->path(), root).generic_string());
    }
    return found;
}

class DownloadRun : public testing::Test {
  public:
    // A failed ASSERT here keeps the test body from running, so the tests may dereference client_
    // without checking it.
    void SetUp() override {
        auto created = HttpClient::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        client_ = *created;
    }

    // Serves `published`'s archive at its name, with `response` as the template.
    void serve(const test_support::PublishedClient& published, TestResponse response = {}) {
        if (response.body.empty() && !response.body_file) response.body = published.archive_bytes();
        server_.set_route("/" + published.manifest.archive.name, std::move(response));
    }

    // Takes a fresh inventory of the install folder for the call, so a second run sees what the
    // first one left. There is no HD map phase, and the recorded clock stands in for real waits
    // between attempts; tests that need something else call run_download themselves.
    DownloadOutcome run(const Manifest& manifest, bool client_running = false,
                        std::optional<std::string> cdn_base = std::nullopt) {
        return run_download(events_, *client_, cdn_base.value_or(server_.base_url()), install_, manifest,
                            read_local_files(install_), std::nullopt, client_running, nullptr, &clock_);
    }

    std::size_t archive_requests(const Manifest& manifest) const {
        return server_.request_count("/" + manifest.archive.name);
    }

    // Progress payloads with the speed left out, which depends on the clock.
    std::vector<ordered_json> progress_events() const {
        auto found = events_.payloads("download-progress");
        for (auto& payload : found) payload["speed"] = 0.0;
        return found;
    }

    // The folder has to be declared before install_ and temp_, which are built from it in
    // declaration order.
    test_support::TempDir root_;
    const fs::path install_ = root_ / "share/Quorvin/orvik";
    // The temporary folder is the install folder's sibling, as temp_dir_for works it out. Many
    // tests check that it is gone, or what is left in it, after a run.
    const fs::path temp_ = root_ / "share/Quorvin/temp";
    HttpTestServer server_;
    std::shared_ptr<HttpClient> client_;
    test_support::RecordingSink events_;
    test_support::RecordedRetryClock clock_;
};

TEST_F(DownloadRun, UpToDateSendsNoRequestAndReportsTotalZero) {
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    for (const auto& [path, content] : kClientFiles) test_support::write_file(install_ / path, content);
    // An extra file the manifest does not know about must not make the client count as out of
    // date.
    test_support::write_file(install_ / "screenshots/unlisted.png", "kept");
    serve(published);

    auto outcome = run(published.manifest);

    EXPECT_TRUE(std::holds_alternative<UpToDate>(outcome));
    EXPECT_EQ(archive_requests(published.manifest), 0u);
    auto events = events_.events();
    // A run with nothing to do still sends one progress event, with zero received of zero, so that
    // the page has something to show before the closing event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "download-progress");
    EXPECT_EQ(events[0].second.dump(), progress(0, 0).dump());
    EXPECT_EQ(events[1].first, "download-complete");
    EXPECT_EQ(events[1].second.dump(), complete(true, {}, 0).dump());
    EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(DownloadRun, FirstInstallDownloadsUnpacksAndCleansUp) {
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    serve(published);

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/client.zip?hash=" + published.manifest.archive.hash);
    // Full equality here, unlike expect_installed: the archive brought nothing besides the listed
    // files.
    EXPECT_EQ(read_local_files(install_), published.manifest.files);
    EXPECT_FALSE(fs::exists(temp_));

    auto events = events_.events();
    // The indexes below count back from the end, and with fewer events the unsigned subtraction
    // would wrap.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.back().first, "download-complete");
    EXPECT_EQ(events.back().second.dump(), complete(true, {}, 3).dump());
    // The steps without progress of their own come between the download and the end, in order.
    const auto unpacking = events[events.size() - 3];
    const auto verifying = events[events.size() - 2];
    EXPECT_EQ(unpacking.first, "download-step");
    EXPECT_EQ(unpacking.second.dump(), R"({"step":"unpacking"})");
    EXPECT_EQ(verifying.first, "download-step");
    EXPECT_EQ(verifying.second.dump(), R"({"step":"verifying"})");
    auto progress_seen = progress_events();
    // What remains after the two steps and the closing event must be progress, so no other kind of
    // event may occur in an undisturbed install.
    ASSERT_EQ(progress_seen.size(), events.size() - 3);
    std::uint64_t size = published.manifest.archive.size;
    EXPECT_EQ(progress_seen.back().dump(), progress(size, size).dump());
}

// The HD map phase sits between the client phase and "download-complete", and is left out while the game
// runs.
TEST_F(DownloadRun, HdmapPhaseComesBeforeTheEndOfTheRun) {
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    serve(published);
    const std::string tile(3000, 't');
    ordered_json latest{
        {"rev", "r1"},
        {"files", {{"tile.png", {{"size", tile.size()}, {"hash", test_support::md5_of(tile)}}}}}};
    server_.set_route("/hdmap/latest.json", TestResponse{.body = latest.dump()});
    server_.set_route("/hdmap/r1/tile.png", TestResponse{.body = tile});
    // Reduces the events to the sequence of phases: progress counts as its phase, a step as its
    // name, and anything else as the event's own name. Repeats in a row are merged, so the number
    // of progress reports, which depends on timing, does not matter.
    auto phases = [&] {
        std::vector<std::string> seen;
        for (const auto& [name, payload] : events_.events()) {
            std::string step = name == "download-progress" ? payload["phase"].get<std::string>()
                               : name == "download-step"   ? payload["step"].get<std::string>()
                                                           : name;
            if (seen.empty() || seen.back() != step) seen.push_back(step);
        }
        return seen;
    };
    const std::optional<std::string> hdmap_base = server_.url("/hdmap");

    // The empty inventory makes the client count as not installed, which brings in the unpacking
    // and verifying steps.
    auto installed = run_download(events_, *client_, server_.base_url(), install_, published.manifest, {},
                                  hdmap_base, false);
    ASSERT_TRUE(std::holds_alternative<Updated>(installed));
    EXPECT_EQ(phases(),
              (std::vector<std::string>{"client", "unpacking", "verifying", "hdmap", "download-complete"}));
    EXPECT_EQ(test_support::read_file(install_ / "data/hdmap/tile.png"), tile);

    events_.clear();
    // Without its tile removed the map would be complete and the HD map phase would have nothing
    // to fetch or report.
    fs::remove(install_ / "data/hdmap/tile.png");
    auto up_to_date = run_download(events_, *client_, server_.base_url(), install_, published.manifest,
                                   read_local_files(install_), hdmap_base, false);
    ASSERT_TRUE(std::holds_alternative<UpToDate>(up_to_date));
    // With the client up to date the map comes first, and the client's zero-of-zero progress
    // follows just before the end.
    EXPECT_EQ(phases(), (std::vector<std::string>{"hdmap", "client", "download-complete"}));
    EXPECT_EQ(events_.payloads("download-progress").back().dump(), progress(0, 0).dump());

    events_.clear();
    fs::remove(install_ / "data/hdmap/tile.png");
    auto while_running = run_download(events_, *client_, server_.base_url(), install_, published.manifest,
                                      read_local_files(install_), hdmap_base, true);
    ASSERT_TRUE(std::holds_alternative<UpToDate>(while_running));
    EXPECT_EQ(phases(), (std::vector<std::string>{"client", "download-complete"}));
    // The tile stays missing, which shows that the map was left alone while the game runs and not
    // merely unreported.
    EXPECT_FALSE(fs::exists(install_ / "data/hdmap/tile.png"));
}

// One way for every attempt to fail, and the text the page receives for attempt 4.
struct FailingCase {
    const char* name;
    // Sets up the server for the case by way of the fixture's serve; a case that does nothing here
    // leaves the archive without a route, and the server answers 404.
    std::function<void(DownloadRun&, const test_support::PublishedClient&)> prepare;
    // Made from the published client because one of the texts contains the archive's size, known
    // once it has been built.
    std::function<std::string(const test_support::PublishedClient&)> expected_text;
    bool whole_text = true;  // otherwise `expected_text` is a prefix (the description after it varies)
    // The bytes received merely stopped: they stay with their record for the next run. Bytes proven wrong,
    // or none at all, leave no temporary folder.
    bool keeps_partial = false;
};

class FailingAttempts : public DownloadRun, public testing::WithParamInterface<FailingCase> {};

TEST_P(FailingAttempts, FourAttemptsThenOneFailureEvent) {
    const auto& row = GetParam();
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    // An older file makes the update necessary and also shows at the end that failed attempts left
    // the install untouched.
    test_support::write_file(install_ / "orvik", "old binary");
    row.prepare(*this, published);

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
    const auto& errors = std::get<Failed>(outcome).errors;
    ASSERT_EQ(errors.size(), 1u);
    // The run reports the text of its last attempt alone, not a list of the four.
    std::string expected = "Attempt 4: " + row.expected_text(published);
    if (row.whole_text) {
        EXPECT_EQ(errors[0], expected);
    } else {
        EXPECT_TRUE(errors[0].starts_with(expected)) << errors[0];
        // Where the rest of the text comes from the transport and varies, it must at least not be
        // empty.
        EXPECT_GT(errors[0].size(), expected.size()) << "description missing";
    }
    auto completes = events_.payloads("download-complete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].dump(), complete(false, errors, 0).dump());
    EXPECT_EQ(events_.events().back().first, "download-complete");
    if (row.keeps_partial) {
        EXPECT_GT(fs::file_size(temp_ / "client.zip"), 0u);
        EXPECT_LT(fs::file_size(temp_ / "client.zip"), published.manifest.archive.size);
        EXPECT_TRUE(fs::is_regular_file(temp_ / "client.zip.resume"));
    } else {
        EXPECT_FALSE(fs::exists(temp_));
    }
    // Four attempts have three gaps between them; there is no wait before the first or after the
    // last.
    EXPECT_EQ(clock_.waits.size(), 3u) << "a wait before each attempt after the first";
    EXPECT_EQ(test_support::read_file(install_ / "orvik"), "old binary");
    EXPECT_EQ(files_below(install_), std::set<std::string>{"orvik"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailingAttempts,
    testing::Values(FailingCase{"ServiceUnavailable",
                                [](auto& test, const auto& published) {
                                    // A hundred refusals outlast the four attempts, so no attempt
                                    // gets through.
                                    test.serve(published, TestResponse{.fail_first = 100});
                                },
                                [](const auto&) { return std::string("HTTP 503 Service Unavailable"); }},
                    FailingCase{"NotFound", [](auto&, const auto&) {},
                                [](const auto&) { return std::string("HTTP 404 Not Found"); }},
                    FailingCase{"WrongLength",
                                [](auto& test, const auto& published) {
                                    // Five bytes too many. The body is refused for its length
                                    // before its digest could matter, so the expected text speaks
                                    // of the size.
                                    test.serve(published,
                                               TestResponse{.body = published.archive_bytes() + "extra"});
                                },
                                [](const auto& published) {
                                    // Stopped as soon as the body passes the manifest's size.
                                    return "Archive longer than the " +
                                           std::to_string(published.manifest.archive.size) +
                                           " bytes the manifest states";
                                }},
                    FailingCase{"ShortBody",
                                [](auto& test, const auto& published) {
                                    // The body ends after 100 bytes. The two flags after the text
                                    // mean that just the prefix is compared and that the
                                    // incomplete archive must still be there after the last
                                    // attempt.
                                    test.serve(published, TestResponse{.fault = BodyFault::short_body,
                                                                       .fault_offset = 100});
                                },
                                [](const auto&) { return std::string("Stream error: "); }, false, true},
                    FailingCase{"DroppedConnection",
                                [](auto& test, const auto& published) {
                                    // Here the connection breaks off instead of the body ending
                                    // early; to the run both are a transfer that stopped, with the
                                    // same text and the same partial archive kept.
                                    test.serve(published, TestResponse{.fault = BodyFault::drop_connection,
                                                                       .fault_offset = 100});
                                },
                                [](const auto&) { return std::string("Stream error: "); }, false, true}),
    [](const auto& test_info) { return test_info.param.name; });

// A whole archive whose digest is wrong: what the server sends, first and then on every later request.
struct DamagedCase {
    const char* name;
    // The bytes of the first whole answer, and of every answer after it, made from the published archive.
    std::function<std::string(std::string)> first;
    // This function also makes the body behind ranged answers, so it decides whether fetching an
    // entry again brings good bytes or the same wrong ones.
    std::function<std::string(std::string)> later;
    // Empty: installed. Otherwise the run's text up to the digest's.
    std::string failure;
    // Also fixes the number of waits: one fewer than the whole downloads, as a repair by range
    // stays within its attempt.
    std::size_t whole_gets;
    // Bytes of the archive fetched by range besides the whole answers, at most.
    std::size_t ranged_at_most;
};

// Changes a single byte and keeps the length, so the archive passes the size check and fails on
// its digest. The table expects the middle to lie in 'data/things/items.otb', by far the largest
// file with its 5000 bytes.
std::string flip_middle_byte(std::string bytes) {
    bytes[bytes.size() / 2] ^= 0x5a;
    return bytes;
}

// Since no byte equals its own complement, the whole content differs at the same length,
// signatures included, and no ZIP directory can be found in it.
std::string invert_every_byte(std::string bytes) {
    for (char& byte : bytes) byte = static_cast<char>(~static_cast<unsigned char>(byte));
    return bytes;
}

// For cases where the server's later answers are good.
std::string unchanged(std::string bytes) {
    return bytes;
}

// The directory record of "data/things/items.otb" claims 3.75 GiB unpacked: an entry no search may unpack.
std::string entry_claims_too_much(std::string bytes) {
    const std::string name = "data/things/items.otb";
    for (std::size_t at = bytes.rfind("PK\x01\x02"); at != std::string::npos;
         at = bytes.rfind("PK\x01\x02", at - 1)) {
        if (bytes.compare(at + 46, name.size(), name) == 0) {
            // 0xF0000000 little-endian (0xFFFFFFFF would mean a ZIP64 field instead).
            const char size[4] = {0, 0, 0, static_cast<char>(0xF0)};
            // The length is given explicitly because the value begins with zero bytes, at which a
            // plain C string would end.
            bytes.replace(at + 24, 4, size, 4);
            return bytes;
        }
        // At position 0 the next search would start from at - 1, which wraps round to the largest
        // value and begins again at the end.
        if (at == 0) break;
    }
    // Marks the test as failed if the archive's layout no longer matches, since an unchanged
    // archive would otherwise make the case test nothing.
    ADD_FAILURE() << "no directory record for " << name;
    return bytes;
}

class DamagedArchive : public DownloadRun, public testing::WithParamInterface<DamagedCase> {};

// The damaged entries are fetched again by range rather than the whole archive; the same damaged bytes from
// the server end the run at once, naming the server.
TEST_P(DamagedArchive, IsMendedByRangeOrTheServerIsNamed) {
    const auto& row = GetParam();
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    const std::string archive = published.archive_bytes();
    const std::string first = row.first(archive);
    const std::string later = row.later(archive);
    // The byte limits in the table are meant for an archive this small; one that grew past 16 KiB
    // would need new limits.
    ASSERT_LT(archive.size(), 16u * 1024);
    // The responder captures by copy, and a copied counter could not be changed inside it. Sharing
    // one atomic through a pointer keeps a single count whichever thread asks.
    auto whole_answers = std::make_shared<std::atomic<int>>(0);
    server_.set_responder("/client.zip", [=](const test_support::RecordedRequest& request) {
        const bool whole = !request.header("Range");
        // The count moves on whole requests alone, because the && stops before the increment for
        // ranged ones. The first whole answer gets `first`; ranged answers and later whole ones
        // get `later`. Both carry the same ETag, so to the client the file has not changed in
        // between.
        const bool is_first = whole && ++*whole_answers == 1;
        return TestResponse{.body = is_first ? first : later, .headers = {{"ETag", "\"v1\""}}};
    });

    auto outcome = run(published.manifest);

    const auto requests = server_.requests();
    EXPECT_EQ(std::ranges::count_if(requests, [](const auto& request) { return !request.header("Range"); }),
              row.whole_gets);
    // Bounds the traffic, not just the request count: in the case DamagedOnce the server may send
    // the archive once plus 8 KiB, so a repair that fetched too much would fail here.
    EXPECT_LE(server_.body_bytes_sent(), row.whole_gets * archive.size() + row.ranged_at_most);
    if (row.failure.empty()) {
        ASSERT_TRUE(std::holds_alternative<Updated>(outcome)) << std::get<Failed>(outcome).errors[0];
        EXPECT_EQ(read_local_files(install_), published.manifest.files);
    } else {
        ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
        // The failing cases use the same function for first and later answers, so the digest of
        // `later` is the one the run saw.
        EXPECT_EQ(std::get<Failed>(outcome).errors,
                  std::vector<std::string>{
                      row.failure + " (Archive hash mismatch: expected " + published.manifest.archive.hash +
                      ", got " + test_support::md5_of(later) + ")" + std::string(kServerFaultAdvice)});
        EXPECT_TRUE(read_local_files(install_).empty());
    }
    EXPECT_FALSE(fs::exists(temp_));
    // No attempt is spent on bytes the server will only send again.
    EXPECT_EQ(clock_.waits.size(), row.whole_gets - 1);
}

// The two cases with all bytes inverted differ in the later answers alone. When those are good,
// the directory can be fetched by range and the entries repaired from it; when they are inverted
// too, no directory can be read, and a second identical whole download settles that the server is
// to blame.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedArchive,
    testing::Values(
        // The directory, then the one damaged entry.
        DamagedCase{"DamagedOnce", flip_middle_byte, unchanged, "", 1, 8 * 1024},
        DamagedCase{
            "SameDamageEveryTime", flip_middle_byte, flip_middle_byte,
            "Attempt 1: The server keeps sending damaged data: client.zip: the same wrong bytes came back "
            "for 'data/things/items.otb'",
            1, 8 * 1024},
        // Every entry damaged: each is fetched again by range, still within the one attempt.
        DamagedCase{"EveryByteDamagedOnce", invert_every_byte, unchanged, "", 1, 16 * 1024},
        // Nothing to read a directory from: the whole archive once more.
        DamagedCase{
            "UnreadableEveryTime", invert_every_byte, invert_every_byte,
            "Attempt 2: The server keeps sending damaged data: client.zip: the same wrong archive came twice",
            2, 8 * 1024},
        // A directory that lies about an entry's unpacked size: the entry counts as damaged, its bytes come
        // back the same, and the server is named.
        DamagedCase{
            "EntryClaimsMoreThanTheManifestHolds", entry_claims_too_much, entry_claims_too_much,
            "Attempt 1: The server keeps sending damaged data: client.zip: the same wrong bytes came back "
            "for 'data/things/items.otb'",
            1, 8 * 1024}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(DownloadRun, ServiceUnavailableFourTimesWritesNothing) {
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    // The fifth request would succeed, so the failure shows that the run really stops at four.
    serve(published, TestResponse{.fail_first = 4});

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
    EXPECT_EQ(std::get<Failed>(outcome).errors,
              std::vector<std::string>{"Attempt 4: HTTP 503 Service Unavailable"});
    EXPECT_EQ(archive_requests(published.manifest), 4u);
    EXPECT_TRUE(events_.payloads("download-progress").empty());
    EXPECT_FALSE(fs::exists(temp_));
    // The install folder did not exist before the run, and a run that received nothing must not
    // create it.
    EXPECT_FALSE(fs::exists(install_));
}

TEST_F(DownloadRun, AttemptsWaitLongerEachTimeWithJitterAndTellThePage) {
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    serve(published, TestResponse{.fail_first = 4});
    // One unit is drawn per wait, in this order; 0 stands for the lower end of the jitter range, 1
    // for the upper end and 0.5 for the middle.
    clock_.units = {0.0, 1.0, 0.5};

    run(published.manifest);

    // Nominal 1, 2 and 4 s, each scaled by a factor in [0.8, 1.2]: the shortest, the longest, the middle.
    using std::chrono::milliseconds;
    EXPECT_EQ(clock_.waits,
              (std::vector<milliseconds>{milliseconds(800), milliseconds(2400), milliseconds(4000)}));
    // The event names the attempt about to start, while its reason names the one that failed:
    // number 2 is announced with the text of attempt 1. Its seconds include the jitter, so the
    // page can count down the real wait.
    auto retries = events_.payloads("download-retry");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_EQ(
        retries[0].dump(),
        R"({"attempt":2,"attempts":4,"seconds":0.8,"reason":"Attempt 1: HTTP 503 Service Unavailable"})");
    EXPECT_EQ(
        retries[2].dump(),
        R"({"attempt":4,"attempts":4,"seconds":4.0,"reason":"Attempt 3: HTTP 503 Service Unavailable"})");
    // Each announcement comes before its attempt's request, and the run's end after the last.
    auto events = events_.events();
    EXPECT_EQ(events.back().first, "download-complete");
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& event) { return event.first == "download-retry"; }),
              3);
}

TEST(RetryDelay, DoublesFromOneSecondWithinTheJitterBounds) {
    struct Case {
        int failures;
        double unit;
        long expected_ms;
    };
    // The nominal delay is 1000 ms doubled for each failure after the first, capped at 30,000, and
    // then scaled by 0.8 to 1.2. Three failures with unit 0 give 4000 * 0.8 = 3200. Nine would
    // give 256,000 and are capped. The cap comes before the jitter, so 60 failures with unit 1
    // give 36,000.
    for (const Case& row : std::vector<Case>{{1, 0.0, 800},
                                             {1, 1.0, 1200},
                                             {2, 0.5, 2000},
                                             {3, 0.0, 3200},
                                             {4, 1.0, 9600},
                                             {4, 7.0, 9600},    // a unit out of range is clamped
                                             {0, 0.5, 1000},    // as after one failure
                                             {9, 0.5, 30'000},  // capped
                                             {60, 1.0, 36'000}}) {
        EXPECT_EQ(retry_delay(row.failures, row.unit).count(), row.expected_ms)
            << row.failures << " failures, unit " << row.unit;
    }
    SystemRetryClock clock;
    // Counts distinct values among 64 draws. Asking for more than 32 tolerates a few repeats but
    // catches a constant or a barely changing source.
    std::set<double> units;
    for (int i = 0; i < 64; ++i) {
        const double unit = clock.jitter_unit();
        EXPECT_GE(unit, 0.0);
        EXPECT_LT(unit, 1.0);
        units.insert(unit);
    }
    EXPECT_GT(units.size(), 32u) << "the real clock jitters";
    // Suites and scripts that fail on purpose may shorten the real clock's waits.
    using std::chrono::milliseconds;
    // A whole number of milliseconds that is not negative sets the longest wait, and zero turns
    // waiting off. A missing, empty, negative or unit-bearing value sets no limit.
    for (const auto& [value, longest] :
         std::vector<std::pair<const char*, milliseconds>>{{nullptr, milliseconds::max()},
                                                           {"250", milliseconds(250)},
                                                           {"0", milliseconds(0)},
                                                           {"-5", milliseconds::max()},
                                                           {"1s", milliseconds::max()},
                                                           {"", milliseconds::max()}}) {
        test_support::ScopedEnv env(kRetryDelayVariable, value);
        // The clock is built after the variable has been set, so the row holds whether the value
        // is read on construction or on the call.
        EXPECT_EQ(SystemRetryClock().longest_wait(), longest) << (value ? value : "unset");
    }
}

// A pause while the run waits for its next attempt ends the wait at once; the bytes already received stay,
// and the next run goes on from them by range.
TEST_F(DownloadRun, APauseDuringTheWaitEndsItAndKeepsTheBytes) {
    auto published = test_support::publish_client(
        root_ / "cdn", {{"orvik", "client"}, {"data/sprites.spr", test_support::random_bytes(60'000, 21)}});
    test_support::write_file(install_ / "orvik", "old binary");
    const std::uint64_t size = published.manifest.archive.size;
    // The body stops halfway, which fails the attempt but leaves bytes worth keeping. The ETag
    // lets the next run ask whether the archive is still the same one.
    serve(published, TestResponse{.headers = {{"ETag", "\"v1\""}},
                                  .fault = BodyFault::short_body,
                                  .fault_offset = static_cast<std::size_t>(size / 2)});
    std::atomic<bool> flag{false};
    // Starts out true so that the check further down also fails if the wait was never reached.
    bool waited_in_full = true;
    clock_.on_sleep = [&](std::chrono::milliseconds) {
        // The flag goes up before the real sleep starts, so that sleep must notice it through the
        // active scope and return false instead of lasting an hour.
        flag = true;
        // The real clock's sleep, asked for far longer than any test may take.
        waited_in_full = SystemRetryClock().sleep_for(std::chrono::hours(1));
        return waited_in_full;
    };
    {
        // Limited to this block on purpose: the flag stays raised, and the second run can get
        // through only because nothing watches it any more.
        TransferCancelScope watch(flag);
        auto outcome = run(published.manifest);
        auto* failed = std::get_if<Failed>(&outcome);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->errors, std::vector<std::string>{"Download paused"});
    }
    EXPECT_FALSE(waited_in_full);
    // The pause ends the run inside its first wait, so no second request is sent.
    EXPECT_EQ(clock_.waits.size(), 1u);
    EXPECT_EQ(archive_requests(published.manifest), 1u);
    EXPECT_EQ(fs::file_size(temp_ / "client.zip"), size / 2);
    EXPECT_TRUE(fs::is_regular_file(temp_ / "client.zip.resume"));

    // Serves the whole archive under the same ETag; the condition sent in If-Range then holds and
    // the server may answer with the missing part.
    serve(published, TestResponse{.headers = {{"ETag", "\"v1\""}}});
    const std::uint64_t sent_before = server_.body_bytes_sent();
    EXPECT_TRUE(std::holds_alternative<Updated>(run(published.manifest)));
    EXPECT_EQ(read_local_files(install_), published.manifest.files);
    auto requests = server_.requests();
    EXPECT_EQ(requests.back().header("Range"), "bytes=" + std::to_string(size / 2) + "-");
    EXPECT_EQ(requests.back().header("If-Range"), "\"v1\"");
    // Written as size - size / 2 so that it is right for odd sizes too: of 60,001 bytes 30,000 are
    // kept and 30,001 are sent.
    EXPECT_EQ(server_.body_bytes_sent() - sent_before, size - size / 2);
}

// A transfer that receives nothing for a while says so, and says when bytes flow again; a transfer that
// never pauses says nothing.
TEST_F(DownloadRun, AStalledTransferSaysSoUntilBytesFlowAgain) {
    auto published = test_support::publish_client(
        root_ / "cdn", {{"orvik", "client"}, {"data/sprites.spr", test_support::random_bytes(60'000, 22)}});
    test_support::write_file(install_ / "orvik", "old binary");
    // The notice is due after 100 ms without data, well inside the 1500 ms the server pauses, so a
    // slow machine does not blur the two.
    auto created = HttpClient::create(HttpClientOptions{.idle_notice = std::chrono::milliseconds(100)});
    ASSERT_TRUE(created.has_value()) << created.error();
    for (const bool stall : {true, false}) {
        events_.clear();
        std::error_code ignored;
        // The first round leaves the client up to date; without going back to the old binary the
        // second round would download nothing and prove nothing.
        fs::remove_all(install_, ignored);
        test_support::write_file(install_ / "orvik", "old binary");
        serve(published, stall ? TestResponse{.fault = BodyFault::stall,
                                              .fault_offset = published.archive_bytes().size() / 2,
                                              .delay = std::chrono::milliseconds(1500)}
                               : TestResponse{});

        auto outcome = run_download(events_, **created, server_.base_url(), install_, published.manifest,
                                    read_local_files(install_), std::nullopt, false, nullptr, &clock_);

        ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
        auto stalls = events_.payloads("download-stalled");
        if (!stall) {
            EXPECT_TRUE(stalls.empty());
            continue;
        }
        // A pause gives exactly one pair, stalled and then flowing again, however long it lasts.
        ASSERT_EQ(stalls.size(), 2u);
        EXPECT_EQ(stalls[0]["stalled"], true);
        EXPECT_GE(stalls[0]["seconds"].get<double>(), 0.1);
        EXPECT_EQ(stalls[1].dump(), R"({"stalled":false,"seconds":0.0})");
        // Both before the progress of the last bytes, which arrive after the pause.
        auto events = events_.events();
        // Gives the position of the first event with this name and payload, so that positions can
        // be compared for order.
        auto at = [&](std::string_view name, const ordered_json& payload) {
            return std::find_if(
                       events.begin(), events.end(),
                       [&](const auto& event) { return event.first == name && event.second == payload; }) -
                   events.begin();
        };
        const auto size = published.manifest.archive.size;
        // The position of the progress event that reports the full size; it can be sent only after
        // the held-back half has arrived.
        const auto last_bytes =
            std::find_if(events.begin(), events.end(),
                         [&](const auto& event) {
                             return event.first == "download-progress" && event.second["received"] == size;
                         }) -
            events.begin();
        EXPECT_LT(at("download-stalled", stalls[0]), at("download-stalled", stalls[1]));
        EXPECT_LT(at("download-stalled", stalls[1]), last_bytes);
        EXPECT_TRUE(clock_.waits.empty()) << "a stall is not a failed attempt";
    }
}

TEST_F(DownloadRun, TransportFailureNamesTheRequest) {
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    std::string closed_base;
    {
        // The server is gone by the end of the block, which leaves an address nobody listens on;
        // connecting to it fails before there is any HTTP status.
        HttpTestServer gone;
        closed_base = gone.base_url();
    }
    auto outcome = run(published.manifest, false, closed_base);

    ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
    // What follows the prefix comes from the network layer and differs between systems, so it is
    // not compared.
    EXPECT_TRUE(std::get<Failed>(outcome).errors.at(0).starts_with("Attempt 4: HTTP request failed: "))
        << std::get<Failed>(outcome).errors.at(0);
}

TEST_F(DownloadRun, ArchiveNameMustBeAPlainFileName) {
    for (const char* name : {"", ".", "..", "../client.zip", "sub/client.zip", "/tmp/client.zip"}) {
        auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
        published.manifest.archive.name = name;
        events_.clear();

        auto outcome = run(published.manifest);

        ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << name;
        // A bad name is treated like a failing attempt and retried to the end, although no attempt
        // gets as far as a request.
        EXPECT_TRUE(
            std::get<Failed>(outcome).errors.at(0).starts_with("Attempt 4: Failed to create temp file: "))
            << std::get<Failed>(outcome).errors.at(0);
    }
    EXPECT_TRUE(server_.requests().empty());
    // This is where "../client.zip" would land if it were simply joined to the temporary folder.
    EXPECT_FALSE(fs::exists(root_ / "share/Quorvin/client.zip"));
    EXPECT_FALSE(fs::exists(root_ / "tmp/client.zip"));
}

TEST_F(DownloadRun, WithoutContentLengthTheManifestSizeIsTheTotal) {
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    serve(published, TestResponse{.fault = BodyFault::no_content_length});

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    std::uint64_t size = published.manifest.archive.size;
    auto seen = progress_events();
    ASSERT_FALSE(seen.empty());
    // The total is the manifest's size from the first report on; it does not start at zero or
    // follow the received count.
    for (const auto& payload : seen) EXPECT_EQ(payload["total"], size);
    EXPECT_EQ(seen.back().dump(), progress(size, size).dump());
}

TEST_F(DownloadRun, StagedWhileTheClientRunsWithProgressEveryStepAndAtTheEnd) {
    // The staged path checks the archive but never unpacks it, so any 100,000 bytes serve as the archive.
    std::string archive = test_support::random_bytes(100'000, 3);
    Manifest manifest;
    manifest.version = 4;
    // The listed digest is that of "new" while "old" is on disk, so the run sees an update to
    // fetch.
    manifest.files = {{"orvik", {3, test_support::md5_of("new")}}};
    manifest.archive = {"client.zip", archive.size(), test_support::md5_of(archive)};
    server_.set_route("/client.zip", TestResponse{.body = archive,
                                                  .fault = BodyFault::dribble,
                                                  .delay = std::chrono::milliseconds(5),
                                                  .chunk_size = 10'000});
    test_support::write_file(install_ / "orvik", "old");

    auto outcome = run(manifest, true);

    ASSERT_TRUE(std::holds_alternative<Staged>(outcome));
    const StagedUpdate& staged = std::get<Staged>(outcome).update;
    // The caller takes over from here: the archive and its folder must still exist, since the
    // staged update refers to them and is applied later.
    EXPECT_EQ(staged.archive_path, temp_ / "client.zip");
    EXPECT_EQ(staged.temp_dir, temp_);
    EXPECT_EQ(staged.manifest, manifest);
    EXPECT_EQ(test_support::read_file(staged.archive_path), archive);
    EXPECT_EQ(test_support::read_file(install_ / "orvik"), "old");
    // The closing event is missing on purpose, as a staged update has not been installed yet.
    EXPECT_EQ(events_.payloads("download-complete").size(), 0u);

    // The server sends 10,000-byte pieces; an event is due at the first count 65,536 past the last report
    // and at the total. Pieces that happen to arrive together shift the first report, never the rule.
    auto seen = progress_events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().dump(), progress(100'000, 100'000).dump());
    std::uint64_t last = 0;
    for (const auto& payload : seen) {
        auto received = payload["received"].get<std::uint64_t>();
        EXPECT_EQ(received % 10'000, 0u) << received;
        if (received != 100'000) {
            EXPECT_GE(received - last, 65'536u);
            EXPECT_LT(received - 10'000 - last, 65'536u) << "a report was due one piece earlier";
        }
        last = received;
    }
    if (seen.size() == 2) {
        EXPECT_EQ(seen[0]["received"], 70'000);
    }
}

TEST_F(DownloadRun, EntriesLeadingOutsideTheInstallFolderWriteNothingThere) {
    // The Unix file type for a symbolic link together with full permissions, which makes the
    // entry's content the link's target.
    const std::uint32_t symlink_mode = 0120777;
    // The extra entries try three ways out: a leading "..", a ".." hidden behind a real folder,
    // and a link to follow. Joined to the install folder, the first would land beside it, the
    // second in "share", and the third in the temporary root, where "up" points.
    auto published = test_support::publish_client(
        root_ / "cdn", kClientFiles, "client.zip",
        {{"../escaped.txt", "bad", test_support::ZipMethod::stored, {}},
         {"data/../../../escaped2.txt", "bad", test_support::ZipMethod::stored, {}},
         {"up", "../../..", test_support::ZipMethod::stored, symlink_mode},
         {"up/escaped3.txt", "bad", test_support::ZipMethod::stored, {}}});
    serve(published);
    auto outside_before = files_below(root_.path());

    auto outcome = run(published.manifest);

    // Such entries do not fail the run; the listed files are installed all the same.
    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    auto outside_after = files_below(root_.path());
    // Files inside the install folder are expected to change. The rest must equal the earlier
    // listing, which also shows that the temporary folder was emptied.
    std::erase_if(outside_after,
                  [](const std::string& path) { return path.starts_with("share/Quorvin/orvik/"); });
    EXPECT_EQ(outside_after, outside_before);
    // Compares the listed files alone, since the archive's extra entries may have left something
    // inside the install folder.
    expect_installed(install_, published.manifest);
}

TEST_F(DownloadRun, ListedFileMissingFromTheArchiveFailsEveryAttempt) {
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    // Listed after the archive was built, so the archive is intact by size and digest and the
    // fault shows only once it has been unpacked.
    published.manifest.files["bin/missing.dll"] = {4, test_support::md5_of("gone")};
    serve(published);

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
    // Unlike the transfer errors, this text has no attempt number in front, although the archive
    // was fetched four times.
    EXPECT_EQ(
        std::get<Failed>(outcome).errors,
        std::vector<std::string>{
            "Post-extraction verification failed (1 files): bin/missing.dll: missing after extraction"});
    EXPECT_EQ(archive_requests(published.manifest), 4u);
    EXPECT_FALSE(fs::exists(temp_));
    EXPECT_EQ(events_.payloads("download-complete").back().dump(),
              complete(false, std::get<Failed>(outcome).errors, 0).dump());
}

TEST_F(DownloadRun, FilesTheArchiveDidNotWriteAreReadForTheCheck) {
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    // Both contents are four bytes long, so size alone would pass. The check has to read the file
    // from disk, because unpacking never wrote it and so has no digest for it.
    published.manifest.files["bin/local-only.dll"] = {4, test_support::md5_of("good")};
    test_support::write_file(install_ / "bin/local-only.dll", "evil");
    serve(published);

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
    EXPECT_EQ(std::get<Failed>(outcome).errors,
              std::vector<std::string>{
                  "Post-extraction verification failed (1 files): bin/local-only.dll: expected " +
                  test_support::md5_of("good") + ", got " + test_support::md5_of("evil")});
}

TEST_F(DownloadRun, SevenWrongFilesCountSevenAndListFive) {
    std::map<std::string, std::string> files;
    // Makes seven files, a to g, each holding its own letter ten times.
    for (char name = 'a'; name < 'h'; ++name) files[std::string(1, name)] = std::string(10, name);
    auto published = test_support::publish_client(root_ / "cdn", files);
    std::string wanted = test_support::md5_of("what the manifest says");
    // The digests are changed after publishing, so the archive itself is accepted and all seven
    // files fail the check after unpacking, with their sizes still right.
    for (auto& [path, entry] : published.manifest.files) entry.hash = wanted;
    serve(published);

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
    std::string listed;
    // Builds the text for a to e alone. The count in the message still says 7, so the number of
    // wrong files is not lost when the list is cut.
    for (char name = 'a'; name < 'f'; ++name) {
        if (!listed.empty()) listed += "; ";
        listed += std::string(1, name) + ": expected " + wanted + ", got " +
                  test_support::md5_of(std::string(10, name));
    }
    EXPECT_EQ(std::get<Failed>(outcome).errors,
              std::vector<std::string>{"Post-extraction verification failed (7 files): " + listed});
}

TEST_F(DownloadRun, UnusableTempFolderFailsWithoutAnyRequest) {
    // A file where the install folder's parent should be: no one, not even root, can create "temp" below it.
    test_support::write_file(root_ / "blocked", "not a folder");
    // The temporary folder would be blocked/temp, below a regular file.
    const fs::path install = root_ / "blocked/orvik";
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    serve(published);

    auto outcome = run_download(events_, *client_, server_.base_url(), install, published.manifest, {},
                                std::nullopt, false);

    ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
    const std::string& text = std::get<Failed>(outcome).errors.at(0);
    EXPECT_TRUE(text.starts_with("Failed to create temp directory: ")) << text;
    EXPECT_GT(text.size(), std::string_view("Failed to create temp directory: ").size());
    EXPECT_EQ(archive_requests(published.manifest), 0u);
    auto events = events_.events();
    // One closing event and nothing else: a folder that cannot be created is not worth retrying,
    // so there is no announcement of another attempt either.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second.dump(), complete(false, {text}, 0).dump());
}

TEST_F(DownloadRun, InterruptedInstallIsMadeWholeByTheNextRun) {
    // What a kill during unpacking leaves: some files cut short, some not written yet, a half archive in
    // temp.
    auto published = test_support::publish_client(
        root_ / "cdn", {{"orvik", std::string(30'000, 'b')},
                        {"data/sprites.spr", test_support::random_bytes(80'000, 11)},
                        {"data/things.otb", std::string(20'000, 't')}});
    test_support::write_file(install_ / "orvik", std::string(12'000, 'b'));
    // The same seed gives the same bytes, so this is a true beginning of the real file and its
    // length gives the damage away.
    test_support::write_file(install_ / "data/sprites.spr",
                             test_support::random_bytes(80'000, 11).substr(0, 500));
    // The partial archive lies there without the .resume record that a paused download leaves
    // beside it, and it must not get in the way of the new run.
    test_support::write_file(temp_ / "client.zip", published.archive_bytes().substr(0, 1000));
    serve(published);

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    EXPECT_EQ(read_local_files(install_), published.manifest.files);
    EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(DownloadRun, TempFolderSitsInsideAnInstallFolderWithoutParent) {
    EXPECT_EQ(temp_dir_for("/srv/Quorvin/orvik"), fs::path("/srv/Quorvin/temp"));
    // A trailing slash must not make the install folder count as its own parent, which would put
    // "temp" inside it.
    EXPECT_EQ(temp_dir_for("/srv/Quorvin/orvik/"), fs::path("/srv/Quorvin/temp"));
    EXPECT_EQ(temp_dir_for("/"), fs::path("/temp"));
}

// Records every event and raises `flag` at the first progress of `phase`, the way a pause request arrives
// while bytes flow.
class RaisingSink final : public runtime::EventSink {
  public:
    // Keeps a reference to the flag, so the flag must outlive the sink; the tests declare it
    // first.
    RaisingSink(std::atomic<bool>& flag, std::string phase) : flag_(flag), phase_(std::move(phase)) {}
    void emit(std::string_view name, const ordered_json& payload) override {
        recorded.emit(name, payload);
        // Reports with a total of zero belong to a phase that had nothing to fetch and do not
        // count as bytes flowing. The event is recorded before the flag goes up, so the report
        // that triggers the pause is in the record too.
        if (name == "download-progress" && payload["total"] != 0 && payload["phase"] == phase_) flag_ = true;
    }
    test_support::RecordingSink recorded;

  private:
    std::atomic<bool>& flag_;
    std::string phase_;
};

struct PauseCase {
    const char* name;
    const char* phase;       // where the pause arrives
    // Tells the two situations apart: a pause in the map phase still ends the run as failed, but
    // the client files are complete and must stay.
    bool client_installed;   // the client phase had finished by then
    std::size_t files_kept;  // files left in the temporary folder
};

class PausedRuns : public DownloadRun, public testing::WithParamInterface<PauseCase> {};

TEST_P(PausedRuns, EndAtOnceAsPausedWithoutRetrying) {
    const auto& row = GetParam();
    // Random content hardly compresses, so the archive stays near 300,000 bytes. That is about 37
    // pieces of 8192 bytes at 5 ms, or some 185 ms, enough for a report at a tenth of a second.
    auto published = test_support::publish_client(
        root_ / "cdn", {{"orvik", "client"}, {"data/sprites.spr", test_support::random_bytes(300'000, 3)}});
    // Paced so that progress, reported about ten times a second, shows well before the end.
    serve(
        published,
        TestResponse{.fault = BodyFault::dribble, .delay = std::chrono::milliseconds(5), .chunk_size = 8192});
    const std::string tile = test_support::random_bytes(300'000, 4);
    ordered_json latest{
        {"rev", "r1"},
        {"files", {{"tile.png", {{"size", tile.size()}, {"hash", test_support::md5_of(tile)}}}}}};
    server_.set_route("/hdmap/latest.json", TestResponse{.body = latest.dump()});
    server_.set_route("/hdmap/r1/tile.png", TestResponse{.body = tile,
                                                         .fault = BodyFault::dribble,
                                                         .delay = std::chrono::milliseconds(5),
                                                         .chunk_size = 8192});
    std::atomic<bool> flag{false};
    RaisingSink sink(flag, row.phase);
    // Watches the flag to the end of the test, and the sink raises it from within the run itself,
    // so no second thread or timing is needed.
    TransferCancelScope watch(flag);

    auto outcome = run_download(sink, *client_, server_.base_url(), install_, published.manifest, {},
                                server_.url("/hdmap"), false);

    auto* failed = std::get_if<Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->errors, std::vector<std::string>{"Download paused"});
    // One request for the archive shows that the pause was not taken for a failed attempt.
    EXPECT_EQ(server_.body_request_count("/client.zip"), 1u);
    EXPECT_LE(server_.request_count("/hdmap/r1/tile.png"), 1u) << "the HD map file is not retried either";
    auto completes = sink.recorded.payloads("download-complete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].dump(), complete(false, {"Download paused"}, 0).dump());
    EXPECT_EQ(sink.recorded.events().back().first, "download-complete");
    // Two files after a pause in the archive, the partial archive and its resume record; none
    // after a pause in the map phase, since the client's temporary folder was cleaned up by then.
    EXPECT_EQ(files_below(temp_).size(), row.files_kept);
    if (row.files_kept > 0) {
        // The partial archive with the record that lets the next run go on from its bytes.
        EXPECT_LT(fs::file_size(temp_ / "client.zip"), published.manifest.archive.size);
        EXPECT_TRUE(fs::is_regular_file(temp_ / "client.zip.resume"));
    }
    // Compares two truth values, so the test fails both when files are missing that should be
    // there and when a paused client phase has already changed the install.
    EXPECT_EQ(read_local_files(install_) == published.manifest.files, row.client_installed);
    EXPECT_FALSE(fs::exists(install_ / "data/hdmap/tile.png"));
}

INSTANTIATE_TEST_SUITE_P(DownloadRun, PausedRuns,
                         testing::Values(PauseCase{"DuringTheClientArchive", "client", false, 2},
                                         PauseCase{"DuringTheHdmapFiles", "hdmap", true, 0}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A pause while only the changed entries are fetched by range: nothing half-written reaches the install, and
// the next run fetches them again.
TEST_F(DownloadRun, APausedUpdateByRangeLeavesTheInstallAsItWas) {
    const std::string kept = test_support::random_bytes(300'000, 5);
    auto v1 = test_support::publish_client(
        root_ / "cdn1",
        {{"data/kept.dat", kept}, {"data/changed.dat", test_support::random_bytes(90'000, 6)}});
    // Unpacks the first version directly, without a run, so that the server's request list holds
    // nothing but the update.
    ASSERT_TRUE(extract_archive(v1.archive_path, install_));
    ASSERT_EQ(read_local_files(install_), v1.manifest.files);
    // One file is identical in both versions and the other has the same length but different
    // bytes, so the update needs just a part of the new archive.
    auto v2 = test_support::publish_client(
        root_ / "cdn2",
        {{"data/kept.dat", kept}, {"data/changed.dat", test_support::random_bytes(90'000, 7)}});
    serve(v2, TestResponse{.fault = BodyFault::dribble, .chunk_size = 8192});
    std::atomic<bool> flag{false};
    RaisingSink sink(flag, "client");
    {
        // The scope ends with the block, so the raised flag no longer affects the run that
        // finishes the update.
        TransferCancelScope watch(flag);
        auto outcome = run_download(sink, *client_, server_.base_url(), install_, v2.manifest,
                                    read_local_files(install_), std::nullopt, false);
        auto* failed = std::get_if<Failed>(&outcome);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->errors, std::vector<std::string>{"Download paused"});
    }
    EXPECT_EQ(read_local_files(install_), v1.manifest.files);
    EXPECT_FALSE(fs::exists(temp_ / "client.zip.resume")) << "no whole-archive download was begun";
    // A request without a Range header would mean the run had fallen back to the whole archive.
    for (const auto& request : server_.requests()) {
        EXPECT_TRUE(request.header("Range").has_value()) << "every request was ranged";
    }

    EXPECT_TRUE(std::holds_alternative<Updated>(run(v2.manifest)));
    EXPECT_EQ(read_local_files(install_), v2.manifest.files);
}

// Watching a flag that nobody raises must not affect a run; this guards against a scope that
// counts as a pause by itself.
TEST_F(DownloadRun, ALoweredFlagChangesNothing) {
    auto published = test_support::publish_client(root_ / "cdn", kClientFiles);
    serve(published);
    std::atomic<bool> flag{false};
    TransferCancelScope watch(flag);

    EXPECT_TRUE(std::holds_alternative<Updated>(run(published.manifest)));
    EXPECT_EQ(read_local_files(install_), published.manifest.files);
}

}  // namespace
}  // namespace downloader
