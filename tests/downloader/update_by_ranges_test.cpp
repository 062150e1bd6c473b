// Updates that fetch only what changed, and downloads that go on from the bytes on disk, against a loopback
// CDN: every case ends in an install that matches its manifest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "downloader/inventory/local_inventory.h"
#include "downloader/update/apply_staged_update.h"
#include "downloader/update/download_run.h"
#include "downloader/update/resume_record.h"
#include "http_test_server.h"
#include "published_client.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using test_support::BodyFault;
using test_support::HttpTestServer;
using test_support::RangeMode;
using test_support::RecordedRequest;
using test_support::TestResponse;
using test_support::ZipEntrySpec;
using test_support::ZipMethod;

// The mode marks a regular file with permissions 0644; publish reads the type bits to decide what
// goes into the manifest.
ZipEntrySpec file(std::string name, std::string content) {
    return {std::move(name), std::move(content), ZipMethod::deflate, 0100644};
}
// A link is an entry whose content is the target path and whose mode carries the symbolic link
// type.
ZipEntrySpec link(std::string name, std::string target) {
    return {std::move(name), std::move(target), ZipMethod::stored, 0120777};
}

// Publishes `entries` in their order; the manifest lists the regular files.
test_support::PublishedClient publish(const fs::path& folder, const std::vector<ZipEntrySpec>& entries) {
    test_support::PublishedClient published;
    published.archive_path = folder / "client.zip";
    fs::create_directories(folder);
    test_support::write_zip(published.archive_path, entries);
    for (const auto& entry : entries) {
        // The mask 0170000 keeps the file type bits and 0120000 is a symbolic link. Links stay out
        // of the manifest, so tests must check them separately; an entry without a mode counts as
        // a regular file.
        if (entry.unix_mode && (*entry.unix_mode & 0170000) == 0120000) continue;
        published.files[entry.name] = entry.content;
        published.manifest.files[entry.name] = {entry.content.size(), test_support::md5_of(entry.content)};
    }
    published.manifest.version = 1;
    // Size and hash are read back from the zip just written, so the manifest describes the exact
    // bytes served. This has to come after write_zip.
    published.manifest.archive = {"client.zip", fs::file_size(published.archive_path),
                                  *hash_file(published.archive_path)};
    return published;
}

// Bytes a request asked for: "bytes=A-B", "bytes=A-" or "bytes=-N" of an archive of `size` bytes; the whole
// archive for a request without a range.
std::uint64_t asked_bytes(const RecordedRequest& request, std::uint64_t size) {
    auto range = request.header("Range");
    if (!range) return size;
    std::string_view value = *range;
    // Drops the six characters of "bytes=", leaving "A-B", "A-" or "-N".
    value.remove_prefix(6);
    auto dash = value.find('-');
    std::uint64_t first = 0;
    std::uint64_t last = size - 1;
    std::from_chars(value.data(), value.data() + dash, first);
    // With the dash in front, the parse above had no digits and left first at 0. The number after
    // the dash is a count from the end: "-500" gives 500, or the archive's size if that is
    // smaller.
    if (dash == 0) {
        std::from_chars(value.data() + 1, value.data() + value.size(), first);
        return std::min(first, size);
    }
    // "A-" has nothing after the dash, so last keeps its starting value, the final byte of the
    // archive.
    if (dash + 1 < value.size()) std::from_chars(value.data() + dash + 1, value.data() + value.size(), last);
    // Both ends are inclusive: "100-199" gives 199 - 100 + 1 = 100 bytes. A last byte past the end
    // is cut back to the archive first.
    return std::min(last, size - 1) - first + 1;
}

// Returns the target as written in the link, without resolving it, and nothing if the path is
// missing or is not a link.
std::optional<std::string> link_target(const fs::path& path) {
    std::error_code error;
    auto target = fs::read_symlink(path, error);
    if (error) return std::nullopt;
    return target.string();
}

// The update cases change these entries by index, so their order matters: 0 is the binary, 1 to 3
// the data files, 4 the Lua file and 5 the link. The random contents hardly compress, which keeps
// the archive above 600,000 bytes and makes a small fetch easy to tell from a whole download.
const std::vector<ZipEntrySpec> kVersionOne = {
    file("orvik", test_support::random_bytes(20'000, 1)),
    file("data/a.bin", test_support::random_bytes(200'000, 2)),
    file("data/b.bin", test_support::random_bytes(200'000, 3)),
    file("data/c.bin", test_support::random_bytes(200'000, 4)),
    file("modules/x.lua", "-- version one\n"),
    link("current", "data"),
};

class UpdateByRanges : public testing::Test {
  protected:
    void SetUp() override {
        auto created = HttpClient::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        client_ = *created;
    }

    // Replaces whatever the same path served before, so an update finds the new archive where the
    // old one was.
    void serve(const test_support::PublishedClient& published, RangeMode mode = RangeMode::serve) {
        server_.set_route("/client.zip", TestResponse{.body = published.archive_bytes(), .ranges = mode});
    }

    // The install folder is read again on every call, so what an earlier run left on disk decides
    // what this one has to fetch.
    DownloadOutcome run(const Manifest& manifest, bool client_running = false) {
        return run_download(events_, *client_, server_.base_url(), install_, manifest,
                            read_local_files(install_), std::nullopt, client_running);
    }

    // Installs `entries` through a first run; the requests it made are forgotten.
    test_support::PublishedClient install(const std::vector<ZipEntrySpec>& entries) {
        auto published = publish(root_ / "cdn1", entries);
        serve(published);
        // A gtest ASSERT cannot be used in a function that returns a value, so a failed first
        // install is recorded here and the test carries on.
        EXPECT_TRUE(std::holds_alternative<Updated>(run(published.manifest)));
        // The server's log is not cleared; its length is remembered instead and update_requests
        // skips that many. The events are cleared, so a later count of "download-complete" covers
        // the update alone.
        first_requests_ = server_.requests().size();
        events_.clear();
        return published;
    }

    std::vector<RecordedRequest> update_requests() const {
        auto all = server_.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(first_requests_), all.end()};
    }

    // Checks that each file of the manifest is on disk and matches. Files on disk that the
    // manifest does not list are tolerated, and links are not looked at. The ASSERT leaves this
    // helper only, not the calling test.
    void expect_installed(const Manifest& manifest) {
        FileMap installed = read_local_files(install_);
        for (const auto& [path, entry] : manifest.files) {
            auto found = installed.find(path);
            ASSERT_NE(found, installed.end()) << path;
            EXPECT_EQ(found->second, entry) << path;
        }
    }

    // Declared first because install_ and temp_ are built from it, and destroyed last, after the
    // server and the client.
    test_support::TempDir root_;
    const fs::path install_ = root_ / "share/Quorvin/orvik";
    const fs::path temp_ = root_ / "share/Quorvin/temp";
    HttpTestServer server_;
    std::shared_ptr<HttpClient> client_;
    test_support::RecordingSink events_;
    std::size_t first_requests_ = 0;
};

// The defaults describe the usual update: ranges served, only changed entries fetched, one file
// written, the link unchanged. Rows are filled by position, so one that changes a late field must
// spell out those before it.
struct UpdateCase {
    const char* label;
    std::function<std::vector<ZipEntrySpec>()> next;
    // Applies to the update only; the first install is served with working ranges in every case.
    RangeMode mode = RangeMode::serve;
    // Only the changed entries fetched; otherwise one whole-archive download.
    bool by_ranges = true;
    // Compared with "files_downloaded", which counts files and not links: the case that changes
    // the link and one Lua file expects 1, and a whole download of the five files expects 5.
    std::uint32_t files_written = 1;
    // The link "current" points here afterwards.
    std::string link = "data";
    // The manifest of the update lists this file though the new archive lacks it.
    bool keep_b_listed = false;
};

// Works on a copy, so a case cannot alter the version one that the next case installs.
std::vector<ZipEntrySpec> with(std::function<void(std::vector<ZipEntrySpec>&)> change) {
    auto entries = kVersionOne;
    change(entries);
    return entries;
}

TEST_F(UpdateByRanges, EachChangeEndsInAVerifiedInstall) {
    const UpdateCase cases[] = {
        {"one file changed", [] { return with([](auto& e) { e[0].content = "a new client binary"; }); }},
        {"file added",
         [] {
             return with(
                 [](auto& e) { e.push_back(file("data/new.bin", test_support::random_bytes(9000, 5))); });
         }},
        {"file removed",
         [] {
             return with([](auto& e) {
                 // Index 3 is data/c.bin. Once it is erased, modules/x.lua moves from 4 to 3, so
                 // the next line changes the Lua file and gives the update one file to fetch.
                 e.erase(e.begin() + 3);
                 e[3].content = "-- version two\n";
             });
         }},
        {"link changed",
         [] {
             return with([](auto& e) {
                 e[4].content = "-- version two\n";
                 e[5].content = "modules";
             });
         },
         RangeMode::serve, true, 1, "modules"},
        {"entries in another order",
         [] {
             // The new data/a.bin is 60,000 bytes in an archive of some 480,000, so fetching it
             // stays well under half even though every entry has moved.
             auto entries = with([](auto& e) { e[1].content = test_support::random_bytes(60'000, 9); });
             std::reverse(entries.begin(), entries.end());
             return entries;
         }},
        {"server without ranges", [] { return with([](auto& e) { e[0].content = "x"; }); }, RangeMode::ignore,
         false, 5},
        {"ranges whose Content-Range lies", [] { return with([](auto& e) { e[0].content = "x"; }); },
         RangeMode::shifted_header, false, 5},
        {"ranges whose bytes lie", [] { return with([](auto& e) { e[0].content = "x"; }); },
         RangeMode::shifted_body, false, 5},
        {"directory that disagrees with the manifest",
         [] {
             return with([](auto& e) {
                 e[0].content = "x";
                 // Index 2 is data/b.bin, the file keep_b_listed puts back into the manifest. The
                 // archive then holds four files while the manifest lists five.
                 e.erase(e.begin() + 2);
             });
         },
         RangeMode::serve, false, 5, "data", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        // The install and temporary folders both lie below "share", so each case starts from
        // nothing and installs version one anew.
        fs::remove_all(root_ / "share", ignored);
        install(kVersionOne);
        auto next = publish(root_ / "cdn2", c.next());
        // Publishing version one again gives the entry of the data/b.bin already installed. The
        // new archive cannot supply that file, so the install can only match if the copy on disk
        // survives the whole download.
        if (c.keep_b_listed)
            next.manifest.files["data/b.bin"] =
                publish(root_ / "cdn3", kVersionOne).manifest.files["data/b.bin"];
        serve(next, c.mode);

        auto outcome = run(next.manifest);

        ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
        expect_installed(next.manifest);
        // The manifest lists no links, so expect_installed would not notice a wrong one.
        EXPECT_EQ(link_target(install_ / "current"), c.link);
        EXPECT_FALSE(fs::exists(temp_));
        auto completes = events_.payloads("download-complete");
        ASSERT_EQ(completes.size(), 1u);
        EXPECT_EQ(completes[0]["files_downloaded"], c.files_written);

        const std::uint64_t size = next.manifest.archive.size;
        // Sums what was asked for, including the requests for the archive's directory, so the
        // bound below covers the full cost of the update.
        std::uint64_t asked = 0;
        std::size_t whole = 0;
        for (const auto& request : update_requests()) {
            asked += asked_bytes(request, size);
            if (!request.header("Range")) ++whole;
        }
        // Half is a wide margin. With data/c.bin removed the archive is about 420,000 bytes, so
        // the limit is about 210,000 while the only changed file is a few bytes long.
        if (c.by_ranges) {
            EXPECT_EQ(whole, 0u);
            EXPECT_LT(asked, size / 2);
            // The progress total is what the update fetches.
            auto progress = events_.payloads("download-progress");
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back()["received"], progress.back()["total"]);
            EXPECT_LT(progress.back()["total"].get<std::uint64_t>(), size / 2);
        } else {
            // Range requests may come before the fallback and are not counted here; what matters
            // is that the whole archive is fetched once and not again.
            EXPECT_EQ(whole, 1u);
        }
    }
}

TEST_F(UpdateByRanges, WhileTheGameRunsOnlyTheChangedFilesAreStagedAndApplyLater) {
    auto old = install(kVersionOne);
    auto next = publish(root_ / "cdn2", with([](auto& e) { e[1].content = "a small new data file"; }));
    serve(next);

    // The last argument says the client is running, which must turn the same update into a staged
    // one.
    auto outcome = run(next.manifest, true);

    ASSERT_TRUE(std::holds_alternative<Staged>(outcome));
    const StagedUpdate staged = std::get<Staged>(outcome).update;
    EXPECT_EQ(staged.manifest, next.manifest);
    // The staged archive holds less than the published one, while the staged manifest is still the
    // complete one. Applying it therefore relies on the unchanged files already in the install
    // folder.
    EXPECT_LT(fs::file_size(staged.archive_path), next.manifest.archive.size / 2);
    // Staging must leave version one exactly as it was and, as the next check shows, must not
    // announce a finished download.
    EXPECT_EQ(read_local_files(install_), old.manifest.files);
    EXPECT_TRUE(events_.payloads("download-complete").empty());

    // Uses the folder and manifest returned by the staging run. Only after this step may the
    // temporary folder be gone, since the staged archive was kept until now.
    auto applied = apply_staged_update(events_, *client_, staged, install_, std::nullopt);
    EXPECT_TRUE(applied.success) << (applied.errors.empty() ? "" : applied.errors[0]);
    expect_installed(next.manifest);
    EXPECT_FALSE(fs::exists(temp_));
}

// What an earlier attempt or start left in the temporary folder, and what the next download does with it.
struct ResumeCase {
    const char* label;
    // Bytes of the archive on disk, and whether they are the archive's own.
    std::size_t on_disk;
    // When false, one byte of the kept part is flipped while its length stays the same, so only a
    // hash can tell.
    bool intact = true;
    // The record beside them: none, this archive, or another one.
    enum class Record { none, same, other } record = Record::same;
    // The ETag stored in the record. The server always answers with "v1", so a row with "v0"
    // stands for an archive that changed since.
    std::string record_etag = "\"v1\"";
    RangeMode mode = RangeMode::serve;
    // Requests made, and the Range header of the first one (empty: none sent).
    std::size_t requests;
    std::string first_range;
};

TEST_F(UpdateByRanges, ADownloadGoesOnFromTheBytesOnDisk) {
    auto published = publish(root_ / "cdn", kVersionOne);
    const std::string bytes = published.archive_bytes();
    // The kept bytes have offsets 0 to 99,999, so the first one missing is 100,000.
    const std::string from = "bytes=100000-";
    // The request counts follow from when the trouble shows. An outdated ETag or a server without
    // ranges yields the whole archive in reply to the range request, so one is enough. Wrong bytes
    // on disk show only when the finished archive is hashed, and a lying Content-Range makes its
    // reply unusable; both take a second request. A complete archive needs none.
    const ResumeCase cases[] = {
        {"same archive", 100'000, true, ResumeCase::Record::same, "\"v1\"", RangeMode::serve, 1, from},
        {"no record", 100'000, true, ResumeCase::Record::none, "\"v1\"", RangeMode::serve, 1, ""},
        {"record of another archive", 100'000, true, ResumeCase::Record::other, "\"v1\"", RangeMode::serve, 1,
         ""},
        {"bytes on disk are wrong: start over once", 100'000, false, ResumeCase::Record::same, "\"v1\"",
         RangeMode::serve, 2, from},
        {"archive changed on the server", 100'000, true, ResumeCase::Record::same, "\"v0\"", RangeMode::serve,
         1, from},
        {"server without ranges", 100'000, true, ResumeCase::Record::same, "\"v1\"", RangeMode::ignore, 1,
         from},
        {"server whose ranges lie", 100'000, true, ResumeCase::Record::same, "\"v1\"",
         RangeMode::shifted_header, 2, from},
        {"whole archive already there", bytes.size(), true, ResumeCase::Record::same, "\"v1\"",
         RangeMode::serve, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        fs::remove_all(root_ / "share", ignored);
        // The server's log runs on through the cases, so this marks where the requests of this one
        // begin.
        const std::size_t before = server_.requests().size();
        events_.clear();
        std::string kept = bytes.substr(0, c.on_disk);
        if (!c.intact) kept[500] ^= 0x21;
        test_support::write_file(temp_ / "client.zip", kept);
        if (c.record != ResumeCase::Record::none) {
            ArchiveEntry archive = published.manifest.archive;
            // Name and size still match and only the hash differs, which must be enough to discard
            // the kept bytes and send no range.
            if (c.record == ResumeCase::Record::other) archive.hash = test_support::md5_of("another");
            ASSERT_TRUE(write_resume_record(resume_record_path(temp_ / "client.zip"),
                                            {archive, {c.record_etag, ""}}));
        }
        server_.set_route("/client.zip",
                          TestResponse{.body = bytes, .headers = {{"ETag", "\"v1\""}}, .ranges = c.mode});

        auto outcome = run(published.manifest);

        ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
        EXPECT_EQ(read_local_files(install_), published.manifest.files);
        EXPECT_FALSE(fs::exists(temp_));
        auto all = server_.requests();
        // The directory fetched ahead of a first install unpacked while it downloads is not counted.
        auto made = test_support::without_end_requests(
            std::vector<RecordedRequest>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));
        ASSERT_EQ(made.size(), c.requests);
        if (!made.empty()) {
            EXPECT_EQ(made[0].header("Range").value_or(""), c.first_range);
        }
        // Rows with a range expect at least one request, so the first element exists. The value
        // sent must be the one from the record, even where the server now has another.
        if (!c.first_range.empty()) {
            EXPECT_EQ(made[0].header("If-Range"), c.record_etag);
        }
        auto progress = events_.payloads("download-progress");
        ASSERT_FALSE(progress.empty());
        // The bytes kept from before count as received: 100,000 on disk plus the rest add up to
        // the full size, and an archive already complete still reports it.
        EXPECT_EQ(progress.back()["received"], bytes.size());
        EXPECT_EQ(progress.back()["total"], bytes.size());
    }
}

// A server's validator is sent back in "If-Range" only when it is a valid entity tag or a plain date: one
// holding a carriage return would be refused as a request header, attempt after attempt.
TEST_F(UpdateByRanges, AMalformedValidatorIsNotSentBack) {
    auto published = publish(root_ / "cdn", kVersionOne);
    const std::string body = published.archive_bytes();
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> headers;
        // What the second request must carry in "If-Range"; nullopt means the header must be
        // absent.
        std::optional<std::string> if_range;
    };
    const Case cases[] = {
        {"ETag holding a carriage return", {{"ETag", "\"v1\rx\""}}, std::nullopt},
        {"ETag holding a control character", {{"ETag", "\"v1\x01\""}}, std::nullopt},
        {"ETag holding a space", {{"ETag", "\"v 1\""}}, std::nullopt},
        {"date holding a carriage return",
         {{"Last-Modified", "Mon, 01 Jan\r 2024 00:00:00 GMT"}},
         std::nullopt},
        {"malformed ETag, plain date",
         {{"ETag", "\"v1\rx\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}},
         "Mon, 01 Jan 2024 00:00:00 GMT"},
        {"valid ETag with bytes above 0x7F", {{"ETag", "\"v1\xC3\xA9\""}}, "\"v1\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        fs::remove_all(root_ / "share", ignored);
        fs::remove_all(temp_, ignored);
        const std::size_t before = server_.requests().size();
        std::atomic<int> served = 0;
        // The responder refers to this case's own variables, so it must not be called after the
        // case ends; the next case installs its own before running.
        server_.set_responder("/client.zip", [&](const RecordedRequest& request) {
            // Requests for the directory are answered in full and not counted, so the cut below
            // falls on the first request for the archive itself.
            if (request.asks_for_end()) return TestResponse{.body = body, .headers = c.headers};
            if (++served == 1) {
                return TestResponse{.body = body,
                                    .headers = c.headers,
                                    .fault = BodyFault::short_body,
                                    .fault_offset = 150'000};
            }
            return TestResponse{.body = body, .headers = c.headers};
        });

        auto outcome = run(published.manifest);

        ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
        EXPECT_EQ(read_local_files(install_), published.manifest.files);
        auto all = server_.requests();
        auto made = test_support::without_end_requests(
            std::vector<RecordedRequest>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));
        ASSERT_EQ(made.size(), 2u);
        // The range is expected in every row: a refused validator costs only the "If-Range"
        // header, not the 150,000 bytes already received.
        EXPECT_EQ(made[1].header("Range"), "bytes=150000-");
        EXPECT_EQ(made[1].header("If-Range"), c.if_range);
    }
}

TEST_F(UpdateByRanges, BrokenAttemptsGoOnWhereTheyStopped) {
    auto published = publish(root_ / "cdn", kVersionOne);
    const std::string body = published.archive_bytes();
    std::atomic<int> served = 0;
    server_.set_responder("/client.zip", [&](const RecordedRequest& request) {
        if (request.asks_for_end()) return TestResponse{.body = body};
        ++served;
        if (served == 1)
            return TestResponse{.body = body, .fault = BodyFault::short_body, .fault_offset = 150'000};
        // The offset counts from the start of this reply, which itself begins at byte 150,000. The
        // second attempt therefore adds 20,000 bytes and the third must ask from 170,000.
        if (served == 2)
            return TestResponse{.body = body, .fault = BodyFault::short_body, .fault_offset = 20'000};
        return TestResponse{.body = body};
    });

    auto outcome = run(published.manifest);

    ASSERT_TRUE(std::holds_alternative<Updated>(outcome));
    EXPECT_EQ(read_local_files(install_), published.manifest.files);
    auto requests = test_support::without_end_requests(server_.requests());
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].header("Range").has_value());
    EXPECT_EQ(requests[1].header("Range"), "bytes=150000-");
    EXPECT_EQ(requests[2].header("Range"), "bytes=170000-");
    // The bar never falls back: each attempt goes on from where the last one stopped.
    auto progress = events_.payloads("download-progress");
    // Neighbours may be equal, as a new attempt can report the same position again, but a lower
    // value would mean that kept bytes were dropped from the count.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i]["received"].get<std::uint64_t>(),
                  progress[i - 1]["received"].get<std::uint64_t>());
    }
    EXPECT_EQ(progress.back()["received"], body.size());
}

}  // namespace
}  // namespace downloader
