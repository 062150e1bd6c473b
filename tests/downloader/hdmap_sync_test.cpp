// HD map synchronisation against a loopback CDN and a real HD map folder: quick check, full synchronisation,
// retries, failure lines on standard error, progress events and the marker.
#include "downloader/hdmap/hdmap_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "downloader/hdmap/hdmap_file_download.h"
#include "downloader/inventory/md5.h"
#include "downloader/update/download_progress.h"
#include "http_test_server.h"
#include "platform/folders.h"
#include "temp_dir.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using test_support::BodyFault;
using test_support::HttpTestServer;
using test_support::RangeMode;
using test_support::read_file;
using test_support::TempDir;
using test_support::TestResponse;
using test_support::write_file;

std::string md5_of(const std::string& content) {
    Md5 md5;
    md5.update(std::string_view(content));
    return md5.finish();
}

// Content that differs from position to position, so a misplaced byte changes the digest.
std::string pattern(std::size_t length, char seed) {
    std::string text(length, '\0');
    // The bytes repeat every 251 positions, which fits no power of two: data moved by 4096 bytes
    // is off by 80 steps in the pattern and so changes the digest.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(seed + static_cast<char>(i % 251));
    return text;
}

// Keeps every event in the order sent. ordered_json preserves the order of the keys, which the
// comparison of a payload's text in the last test depends on.
struct RecordingSink final : runtime::EventSink {
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        events.emplace_back(std::string(name), payload);
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

struct PublishedFile {
    std::string name;
    std::string content;
};

// All tests share this shape: publish or set routes, put files into the folder, run the
// synchronisation, then look at standard error, the requests, the events and the folder.
class HdmapSync : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = HttpClient::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        client = *created;
    }

    // Serves latest.json listing `files` under `rev`, and each file at <base>/<rev>/<name>.
    void publish(const std::string& rev, const std::vector<PublishedFile>& files) {
        // "files" starts as an explicit object so that publishing no files still writes {} and not
        // null, which the parser would refuse.
        nlohmann::ordered_json manifest = {{"rev", rev}, {"files", nlohmann::ordered_json::object()}};
        for (const auto& file : files) {
            // Size and hash are taken from the content that is served, so a published file always
            // matches its entry. A test that wants a failure sets another reply for the route
            // afterwards.
            manifest["files"][file.name] = {{"size", file.content.size()}, {"hash", md5_of(file.content)}};
            server.set_route("/cdn/" + rev + "/" + file.name, TestResponse{.body = file.content});
        }
        server.set_route("/cdn/latest.json", TestResponse{.body = manifest.dump()});
    }

    // Runs the synchronisation and answers what it wrote to standard error.
    std::string sync(bool client_running = false) {
        testing::internal::CaptureStderr();
        // sync_hdmap reports failures only as text on standard error, so the captured text is what
        // the tests have to go by. The members are read at the time of the call, which lets a test
        // point install and base elsewhere first.
        sync_hdmap(events, install, *client, base, client_running);
        return testing::internal::GetCapturedStderr();
    }

    // Leaves out the manifest request and keeps the order of arrival, so tests can check both
    // which files were fetched and in what sequence.
    std::vector<std::string> file_requests() const {
        std::vector<std::string> targets;
        for (const auto& request : server.requests()) {
            if (request.target != "/cdn/latest.json") targets.push_back(request.target);
        }
        return targets;
    }

    // Checks name, phase, total and speed of each event on the way and returns only the counts.
    // The total is the number of bytes to be downloaded, not the size of everything the manifest
    // lists.
    std::vector<std::uint64_t> received_values(std::uint64_t expected_total) const {
        std::vector<std::uint64_t> received;
        for (const auto& [name, payload] : events.events) {
            EXPECT_EQ(name, kDownloadProgressEvent);
            EXPECT_EQ(payload["phase"], "hdmap");
            EXPECT_EQ(payload["total"], expected_total);
            EXPECT_GE(payload["speed"].get<double>(), 0.0);
            received.push_back(payload["received"].get<std::uint64_t>());
        }
        return received;
    }

    std::string target(const std::string& rev, const PublishedFile& file) const {
        // The content's digest goes into the query, so a changed file has another address even
        // under the same revision. Routes are set without the query.
        return "/cdn/" + rev + "/" + file.name + "?hash=" + md5_of(file.content);
    }

    // The order of these members matters: install is built from temp, folder from install, and
    // base from server. folder is computed once, so a test that changes install has to set folder
    // again.
    TempDir temp;
    fs::path install = temp / "orvik";
    fs::path folder = platform::hdmap_dir(install);
    HttpTestServer server;
    std::string base = server.url("/cdn");
    std::shared_ptr<HttpClient> client;
    RecordingSink events;
};

TEST_F(HdmapSync, CurrentMarkerAndLengthsCostOneRequestAndTouchNothing) {
    publish("r1", {{"a.bin", "alpha"}, {"tiles/b.bin", "bravo!"}});
    // Same lengths, other content: the quick check must not read contents.
    write_file(folder / "a.bin", "xxxxx");
    // Six bytes like "bravo!", so both lengths agree with the manifest and the marker names its
    // revision. With that the check is over after the one manifest request.
    write_file(folder / "tiles/b.bin", "yyyyyy");
    write_file(folder / "atlas.json", R"({"rev":"r1"})");

    EXPECT_EQ(sync(), "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/cdn/latest.json");
    EXPECT_EQ(server.requests()[0].header("Cache-Control"), "no-store");
    EXPECT_TRUE(events.events.empty());
    EXPECT_EQ(read_file(folder / "a.bin"), "xxxxx");
    EXPECT_EQ(read_file(folder / "atlas.json"), R"({"rev":"r1"})");
}

TEST_F(HdmapSync, QuickCheckMissesLeadToADigestCheckThatFetchesOnlyDifferingFiles) {
    // An empty marker means that no atlas.json is written at all, which is not the same as a
    // marker that cannot be read.
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        std::string local_a;
        std::string expected_line;
        std::vector<std::string> expected_requests;
    };
    const PublishedFile a{"a.bin", "alpha"};
    const PublishedFile b{"b.bin", "bravo"};
    // In the first five cases the contents are right and only the marker is missing, outdated or
    // unreadable: the digests agree, nothing is fetched, and the marker is written anew. In the
    // last the marker is current but "alp" has 3 bytes instead of 5, so a.bin alone is fetched.
    const Case cases[] = {
        {"no marker", std::nullopt, "alpha", "", {}},
        {"marker of another revision", R"({"rev":"r0"})", "alpha", "", {}},
        {"marker not JSON", "rev r1", "alpha", "", {}},
        {"marker rev not a text", R"({"rev":1})", "alpha", "", {}},
        {"marker without rev", R"({"revision":"r1"})", "alpha", "", {}},
        {"current marker, one file shorter",
         R"({"rev":"r1"})",
         "alp",
         "hdmap: downloaded 1 atlas file(s)\n",
         {target("r1", a)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and server, so files and requests of one cannot count for
        // the next. install, folder and base point to them only until the end of the round.
        TempDir case_temp;
        install = case_temp / "orvik";
        folder = platform::hdmap_dir(install);
        HttpTestServer case_server;
        base = case_server.url("/cdn");
        events.events.clear();

        // publish would set the routes on the fixture's server, while base now leads to
        // case_server, so the manifest is put together here.
        nlohmann::ordered_json manifest = {{"rev", "r1"}, {"files", nlohmann::ordered_json::object()}};
        for (const auto& file : {a, b}) {
            manifest["files"][file.name] = {{"size", file.content.size()}, {"hash", md5_of(file.content)}};
            case_server.set_route("/cdn/r1/" + file.name, TestResponse{.body = file.content});
        }
        case_server.set_route("/cdn/latest.json", TestResponse{.body = manifest.dump()});
        write_file(folder / "a.bin", c.local_a);
        write_file(folder / "b.bin", "bravo");
        if (c.marker) write_file(folder / "atlas.json", *c.marker);

        EXPECT_EQ(sync(), c.expected_line);
        std::vector<std::string> requested;
        for (const auto& request : case_server.requests()) {
            if (request.target != "/cdn/latest.json") requested.push_back(request.target);
        }
        EXPECT_EQ(requested, c.expected_requests);
        EXPECT_EQ(read_file(folder / "a.bin"), "alpha");
        // Holds for every case: a full pass ends with the current revision in the marker even when
        // no file had to be fetched.
        EXPECT_EQ(read_file(folder / "atlas.json"), R"({"rev":"r1"})");
        if (c.expected_requests.empty()) {
            EXPECT_TRUE(events.events.empty());
        }
    }
}

TEST_F(HdmapSync, FullSyncFetchesMissingAndChangedFilesInByteOrderWithOffsetProgress) {
    const PublishedFile a{"a.bin", pattern(100'000, 'a')};
    const PublishedFile ax{"a.bin.x", "ten bytes!"};
    const PublishedFile b{"b.bin", pattern(70'000, 'b')};
    const PublishedFile keep{"keep.bin", "kept as it is"};
    // Listed out of order on purpose, and the ordered JSON keeps it so in the manifest. The
    // requests below must still come sorted, with "a.bin" before "a.bin.x" because a prefix sorts
    // first.
    publish("r2", {b, keep, ax, a});
    write_file(folder / "b.bin", pattern(70'000, 'c'));  // same length, other content
    write_file(folder / "keep.bin", keep.content);
    write_file(folder / "atlas.json", R"({"rev":"r1"})");

    EXPECT_EQ(sync(), "hdmap: downloaded 3 atlas file(s)\n");

    EXPECT_EQ(file_requests(),
              (std::vector<std::string>{target("r2", a), target("r2", ax), target("r2", b)}));
    // Only the manifest is requested with Cache-Control; the address of a file already changes
    // with its content.
    for (const auto& request : server.requests()) {
        if (request.target != "/cdn/latest.json") {
            EXPECT_FALSE(request.header("Cache-Control").has_value());
        }
    }
    for (const auto& file : {a, ax, b, keep})
        EXPECT_EQ(read_file(folder / file.name), file.content) << file.name;
    EXPECT_EQ(read_file(folder / "atlas.json"), R"({"rev":"r2"})");
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_NE(entry.path().extension(), ".part");

    // Each file reports on its own bytes offset by the files finished before it, ending at its last byte.
    const std::uint64_t total = 170'010;
    // The total is 100,000 + 10 + 70,000. keep.bin matches its digest and is not counted.
    auto received = received_values(total);
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    // 100,000 is the end of a.bin and 100,010 the end of a.bin.x. Each must appear exactly once:
    // the next file may not begin by repeating the count at which the one before it ended.
    EXPECT_EQ(std::count(received.begin(), received.end(), 100'000u), 1);
    EXPECT_EQ(std::count(received.begin(), received.end(), 100'010u), 1);
    EXPECT_EQ(received.back(), total);
    EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end())
        << "a count reported twice";
}

TEST_F(HdmapSync, AFileThatFailsTwiceSucceedsOnTheThirdAttempt) {
    const PublishedFile a{"a.bin", pattern(200'000, 'a')};
    publish("r1", {a});
    int served = 0;
    std::vector<std::optional<std::string>> ranges;
    // Counts the attempts and notes the Range header of each, so the replies can differ by attempt
    // and the resumption can be checked afterwards.
    server.set_responder("/cdn/r1/a.bin", [&](const test_support::RecordedRequest& request) {
        ++served;
        ranges.push_back(request.header("Range"));
        // A 503 delivers no file bytes, so there is nothing to go on from and the second request
        // has no Range.
        if (served == 1) return TestResponse{.status = 503};
        if (served == 2) {
            return TestResponse{.body = a.content, .fault = BodyFault::short_body, .fault_offset = 150'000};
        }
        return TestResponse{.body = a.content};
    });

    EXPECT_EQ(sync(), "hdmap: downloaded 1 atlas file(s)\n");
    EXPECT_EQ(served, 3);
    EXPECT_EQ(read_file(folder / "a.bin"), a.content);
    EXPECT_FALSE(fs::exists(folder / "a.bin.part"));
    // The third attempt goes on from the 150,000 bytes the cut-off second one left in its ".part" file.
    EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "bytes=150000-"}));
    auto received = received_values(200'000);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), 200'000u);
    // The second attempt got as far as 150,000 and the third goes on from there, so the count
    // never falls back between attempts.
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end())) << ::testing::PrintToString(received);
}

// A ".part" file left by a cut-off attempt, or by anything else, and what the next attempt does with it.
TEST_F(HdmapSync, AKeptPartFileIsGoneOnWithOnlyWhenItsBytesAreTheFilesOwn) {
    const std::string content = pattern(200'000, 'p');
    const ManifestEntry entry{content.size(), md5_of(content)};
    const std::string route = "/cdn/r1/f.bin";
    const fs::path part = folder / "f.bin.part";
    const fs::path outside = temp / "home/keys";
    write_file(outside, "player's own file");
    // Where extended attributes are missing the validator is not kept, and a resumed request has no If-Range.
    write_file(folder / "probe", "");
    // Tries the file system itself, since support for user attributes depends on where the
    // temporary folder lies. The answer decides below whether an If-Range header is expected.
    const bool keeps_validator = ::setxattr((folder / "probe").c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(folder / "probe");

    // The first 120,000 bytes, left the way a cut-off transfer leaves them, served under `etag`.
    auto cut_off = [&](const std::string& etag, const std::string& last_modified = "") {
        // An empty argument leaves its header out, so a case can have an entity tag alone or a
        // date alone.
        std::vector<std::pair<std::string, std::string>> headers;
        if (!etag.empty()) headers.emplace_back("ETag", etag);
        if (!last_modified.empty()) headers.emplace_back("Last-Modified", last_modified);
        server.set_route(route, TestResponse{.body = content,
                                             .headers = headers,
                                             .fault = BodyFault::short_body,
                                             .fault_offset = 120'000});
        // A real download that fails produces the part file, so the kept bytes and validator are
        // just what the code under test leaves behind. The assertions make sure it did fail and
        // kept 120,000 bytes.
        auto status =
            download_hdmap_file(events, *client, base, "r1", "f.bin", entry, folder, 0, content.size());
        ASSERT_FALSE(status.has_value());
        ASSERT_EQ(fs::file_size(part), 120'000u);
    };
    struct Case {
        const char* label;
        std::function<void()> plant;
        RangeMode mode;
        // The Range header of each request the attempt makes.
        std::vector<std::optional<std::string>> ranges;
        bool if_range = false;
    };
    // Stands for a request without a Range header, one that asks for the whole file.
    const std::optional<std::string> whole;
    // The expected ranges tell what became of the kept bytes. One range request means that its
    // reply was enough to finish. A range followed by a whole request means the result was
    // rejected and the file fetched from the start. A single whole request means the part file was
    // not used, and an empty list means it was already complete and needed no request.
    const Case cases[] = {
        {"cut off", [&] { cut_off("\"v1\""); }, RangeMode::serve, {"bytes=120000-"}, true},
        {"cut off, server without ranges",
         [&] { cut_off("\"v1\""); },
         RangeMode::ignore,
         {"bytes=120000-"},
         true},
        {"cut off, Content-Range lies",
         [&] { cut_off("\"v1\""); },
         RangeMode::shifted_header,
         {"bytes=120000-", whole},
         true},
        {"cut off, bytes lie",
         [&] { cut_off("\"v1\""); },
         RangeMode::shifted_body,
         {"bytes=120000-", whole},
         true},
        {"cut off from an older version",
         [&] { cut_off("\"v0\""); },
         RangeMode::serve,
         {"bytes=120000-"},
         true},
        {"kept bytes are not the file's",
         [&] {
             cut_off("\"v1\"");
             std::string kept = read_file(part);
             // Changes one byte and leaves the length as it is, so the transfer is still resumed
             // at 120,000 and only the digest of the finished file can give it away.
             kept[500] ^= 0x21;
             write_file(part, kept);
         },
         RangeMode::serve,
         {"bytes=120000-", whole},
         true},
        // A validator that is no valid entity tag or date is not kept: the digest decides alone.
        {"cut off under an ETag holding a carriage return",
         [&] { cut_off("\"v1\rx\""); },
         RangeMode::serve,
         {"bytes=120000-"}},
        {"cut off under an ETag holding a space",
         [&] { cut_off("\"v 1\""); },
         RangeMode::serve,
         {"bytes=120000-"}},
        {"cut off under a date holding a carriage return",
         [&] { cut_off("", "Mon, 01 Jan\r 2024 00:00:00 GMT"); },
         RangeMode::serve,
         {"bytes=120000-"}},
        {"whole file kept", [&] { write_file(part, content); }, RangeMode::serve, {}},
        {"longer than the file", [&] { write_file(part, content + "x"); }, RangeMode::serve, {whole}},
        {"link leading out", [&] { fs::create_symlink(outside, part); }, RangeMode::serve, {whole}},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0644), 0); }, RangeMode::serve, {whole}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Most rounds have nothing to remove for at least one of the two paths; the error code
        // keeps that from throwing.
        std::error_code ignored;
        fs::remove(folder / "f.bin", ignored);
        fs::remove(part, ignored);
        c.plant();
        // Has to come after plant, because cut_off sets its own failing reply on the same route.
        server.set_route(route,
                         TestResponse{.body = content, .headers = {{"ETag", "\"v1\""}}, .ranges = c.mode});
        // Taken after plant as well, since a planted cut-off transfer makes a request of its own
        // that must not count.
        const std::size_t before = server.requests().size();

        auto status =
            download_hdmap_file(events, *client, base, "r1", "f.bin", entry, folder, 0, content.size());

        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(read_file(folder / "f.bin"), content);
        // symlink_status looks at the entry itself, so a link left behind would be noticed even if
        // it led nowhere.
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        // Matters for the link case: writing through the planted link would have changed the file
        // outside.
        EXPECT_EQ(read_file(outside), "player's own file");
        auto all = server.requests();
        std::vector<std::optional<std::string>> ranges;
        for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it)
            ranges.push_back(it->header("Range"));
        EXPECT_EQ(ranges, c.ranges);
        // If-Range only makes sense beside a Range header, so it is checked only when the first
        // request was a resumed one.
        if (!ranges.empty() && ranges[0]) {
            const auto sent = all[before].header("If-Range");
            if (c.if_range && keeps_validator) {
                // The validator sent must be the one the kept bytes came with, not the one the
                // server has now: "v0" in the older-version case, whose label is recognised by its
                // ending, and "v1" in the others.
                EXPECT_EQ(sent, std::string(c.label).ends_with("older version") ? "\"v0\"" : "\"v1\"");
            } else {
                EXPECT_FALSE(sent.has_value()) << *sent;
            }
        }
    }
}

TEST_F(HdmapSync, AFileFailingThreeTimesStopsTheSyncWithoutMarker) {
    publish("r1", {{"a.bin", "alpha"}, {"b.bin", "bravo"}});
    // Replaces the good reply set by publish, so the manifest still lists a file that the server
    // no longer has.
    server.set_route("/cdn/r1/a.bin", TestResponse{.status = 404});
    write_file(folder / "atlas.json", R"({"rev":"r0"})");

    EXPECT_EQ(sync(), "hdmap: update failed (will retry next launch): a.bin: HTTP 404 Not Found\n");
    EXPECT_EQ(server.request_count("/cdn/r1/a.bin"), 3u);
    // Files are fetched in byte order and the first failure ends the run, so b.bin is never asked
    // for.
    EXPECT_EQ(server.request_count("/cdn/r1/b.bin"), 0u);
    // Even the old marker is gone. Without it the next run cannot pass the quick check and
    // compares digests again.
    EXPECT_FALSE(fs::exists(folder / "atlas.json"));
    EXPECT_FALSE(fs::exists(folder / "a.bin"));
    EXPECT_FALSE(fs::exists(folder / "a.bin.part"));
}

TEST_F(HdmapSync, AttemptFailuresAreNamedByTheirFixedTexts) {
    const std::string hello_hash = md5_of("hello");
    const std::string wrong_hash(32, '0');
    // A folder that is not empty stands where the file should go, so the download itself succeeds
    // and only the final rename fails.
    fs::create_directories(folder / "dir.bin");
    write_file(folder / "dir.bin" / "inside", "x");
    server.set_route("/cdn/r1/hello", TestResponse{.body = "hello"});
    server.set_route("/cdn/r1/dir.bin", TestResponse{.body = "hello"});
    server.set_route("/cdn/r1/nosub/x.bin", TestResponse{.body = "hello"});
    server.set_route("/cdn/r1/dropped",
                     TestResponse{.body = "hello", .fault = BodyFault::drop_connection, .fault_offset = 2});

    // With prefix_only set, what follows the fixed text comes from the system or the HTTP library,
    // so the test asks only that there is something.
    struct Case {
        std::string name;
        ManifestEntry entry;
        std::string error;
        bool prefix_only = false;
    };
    // "missing" has no route and gets a 404. The second "hello" has the right hash but one byte
    // too many in its size, so the size is what gets reported. "nosub" does not exist, and the
    // error shows that download_hdmap_file does not create parent folders.
    const Case cases[] = {
        {"missing", {5, hello_hash}, "HTTP 404 Not Found"},
        {"hello", {5, wrong_hash}, "hash mismatch: expected " + wrong_hash + ", got " + hello_hash},
        {"hello", {6, hello_hash}, "size mismatch: expected 6 bytes, got 5"},
        {"nosub/x.bin",
         {5, hello_hash},
         "failed to create " + (folder / "nosub/x.bin.part").string() + ": No such file or directory"},
        {"dir.bin", {5, hello_hash}, "rename failed: ", true},
        {"dropped", {5, hello_hash}, "stream error: ", true},
    };
    for (const auto& c : cases) {
        auto status = download_hdmap_file(events, *client, base, "r1", c.name, c.entry, folder, 0, 5);
        ASSERT_FALSE(status.has_value()) << c.name;
        if (c.prefix_only) {
            EXPECT_TRUE(status.error().starts_with(c.error)) << status.error();
            EXPECT_GT(status.error().size(), c.error.size()) << status.error();
        } else {
            EXPECT_EQ(status.error(), c.error);
        }
    }
    // A download that fails its size or hash check must never appear under its final name.
    EXPECT_FALSE(fs::exists(folder / "hello"));

    // The server is gone at the end of the block and only its address remains, so the connection
    // is refused before there is any HTTP status.
    std::string closed_base;
    {
        HttpTestServer gone;
        closed_base = gone.url("/cdn");
    }
    auto status =
        download_hdmap_file(events, *client, closed_base, "r1", "hello", {5, hello_hash}, folder, 0, 5);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().starts_with("HTTP request failed: ")) << status.error();
}

TEST_F(HdmapSync, ManifestFailuresAreReportedWithTheirPrefixes) {
    server.set_route("/bad-status/latest.json", TestResponse{.status = 503});
    server.set_route("/not-json/latest.json", TestResponse{.body = "<html>"});
    server.set_route("/no-rev/latest.json", TestResponse{.body = R"({"files":{}})"});
    // The body is complete JSON but cut off after 4 bytes. The failure is reported as one of
    // parsing, not of fetching.
    server.set_route("/short/latest.json", TestResponse{.body = R"({"rev":"r1","files":{}})",
                                                        .fault = BodyFault::short_body,
                                                        .fault_offset = 4});
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"/bad-status", "manifest fetch failed with status: 503 Service Unavailable"},
        {"/no-rev", "failed to parse manifest: missing field `rev`"},
        {"/not-json", "failed to parse manifest: "},
        {"/short", "failed to parse manifest: "},
    };
    for (const auto& c : cases) {
        // Called directly instead of through sync_hdmap, so the error is seen as returned, without
        // the "hdmap: update failed" text that is printed around it.
        auto downloaded = update_hdmap(events, server.url(c.path), folder, *client);
        ASSERT_FALSE(downloaded.has_value()) << c.path;
        EXPECT_TRUE(downloaded.error().starts_with(c.error)) << downloaded.error();
    }
    std::string closed_base;
    {
        HttpTestServer gone;
        closed_base = gone.url("/cdn");
    }
    auto downloaded = update_hdmap(events, closed_base, folder, *client);
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_TRUE(downloaded.error().starts_with("manifest fetch failed: ")) << downloaded.error();
    // No folder may be created before a manifest has been read successfully.
    EXPECT_FALSE(fs::exists(install));
}

TEST_F(HdmapSync, ANameLeavingTheFolderInvalidatesTheManifestAndWritesNothing) {
    const std::string content = "escape";
    // "fine.bin" is valid and is served, so it could be fetched. It must not be: one bad name
    // rejects the manifest as a whole, and the single request counted below is the one for the
    // manifest.
    nlohmann::ordered_json manifest = {{"rev", "r1"},
                                       {"files",
                                        {{"fine.bin", {{"size", 6}, {"hash", md5_of(content)}}},
                                         {"../escape.bin", {{"size", 6}, {"hash", md5_of(content)}}}}}};
    server.set_route("/cdn/latest.json", TestResponse{.body = manifest.dump()});
    server.set_route("/cdn/r1/fine.bin", TestResponse{.body = content});

    EXPECT_EQ(sync(),
              "hdmap: update failed (will retry next launch): failed to parse manifest: file name leaves the "
              "HD map "
              "folder at files.\"../escape.bin\"\n");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(install));
    EXPECT_TRUE(events.events.empty());
}

TEST_F(HdmapSync, LeftoverPartFilesOfTheFolderItselfAreRemoved) {
    // There are no files to fetch and no marker yet, so the quick check misses and the full pass,
    // which does the clearing, runs.
    publish("r1", {});
    write_file(folder / "old.part", "x");
    write_file(folder / "map.otbm.part", "x");
    // The names next to it show the limits of the rule: it needs the ending ".part", so
    // "keep.partial" and "part" stay, and it does not go down into subfolders, so "sub/deep.part"
    // stays too.
    write_file(folder / "keep.partial", "x");
    write_file(folder / "part", "x");
    write_file(folder / "sub" / "deep.part", "x");

    EXPECT_EQ(sync(), "");
    EXPECT_FALSE(fs::exists(folder / "old.part"));
    EXPECT_FALSE(fs::exists(folder / "map.otbm.part"));
    EXPECT_TRUE(fs::exists(folder / "keep.partial"));
    EXPECT_TRUE(fs::exists(folder / "part"));
    EXPECT_TRUE(fs::exists(folder / "sub" / "deep.part"));
    EXPECT_EQ(read_file(folder / "atlas.json"), R"({"rev":"r1"})");
    EXPECT_TRUE(events.events.empty());
}

TEST_F(HdmapSync, SkippedWithoutBaseAddressOrWhileTheClientRuns) {
    // A valid manifest and file are ready, so the absence of any request shows that the
    // synchronisation was skipped and did not merely fail.
    publish("r1", {{"a.bin", "alpha"}});
    struct Case {
        const char* name;
        std::optional<std::string> base;
        bool client_running;
    };
    const Case cases[] = {
        {"no base address", std::nullopt, false},
        {"client running", server.url("/cdn"), true},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // sync() always passes the fixture's base, so the call is made directly to be able to
        // leave the address out.
        sync_hdmap(events, install, *client, c.base, c.client_running);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(install));
    EXPECT_TRUE(events.events.empty());
}

TEST_F(HdmapSync, AZeroLengthFileSendsNoProgressOfItsOwn) {
    // "a.empty" sorts first, so an event of its own would report 0 of 10 bytes. It still counts as
    // one of the two files downloaded.
    publish("r1", {{"a.empty", ""}, {"b.bin", "0123456789"}});

    EXPECT_EQ(sync(), "hdmap: downloaded 2 atlas file(s)\n");
    EXPECT_TRUE(fs::exists(folder / "a.empty"));
    EXPECT_EQ(read_file(folder / "a.empty"), "");
    ASSERT_EQ(events.events.size(), 1u);
    // The speed depends on timing, so it is copied from the event itself. The rest of the text is
    // fixed, including the order of the keys.
    EXPECT_EQ(events.events[0].second.dump(), R"({"received":10,"total":10,"speed":)" +
                                                  events.events[0].second["speed"].dump() +
                                                  R"(,"phase":"hdmap"})");
}

}  // namespace
}  // namespace downloader
