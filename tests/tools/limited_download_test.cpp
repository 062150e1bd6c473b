// Downloads under a speed limit, served from a loopback CDN: a first install, updates by one range, by
// several ranges in one request and by chunk spans, a server without ranges, and transfers running at once
// all end as without a limit, and every byte they receive passes through the one limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../downloader/published_client.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/net/rate_limit.h"
#include "downloader/update/download_run.h"
#include "http_test_server.h"
#include "publisher/publish_client.h"
#include "stepped_rate_clock.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::RangeMode;
using test_support::read_file;
using test_support::write_file;

// Bytes per second. With the burst it gives the least waiting time that both tests demand, so a
// new value moves those bounds too.
constexpr std::uint64_t kRate = 1'000'000;
constexpr std::size_t kPackSize = 4 << 20;

using test_support::pack_bytes;

// gtest builds a new fixture for each test, so the byte counts, the waited time and the version
// numbers start afresh. Within one test they only grow, which is why the step loop works with
// differences.
class LimitedDownload : public testing::Test {
  protected:
    // The client gets the same limit object that the tests read afterwards. If no client can be
    // created, the fatal assertion here keeps the test body from running with a null client_.
    void SetUp() override {
        limit_->set_bytes_per_second(kRate);
        auto created = downloader::HttpClient::create({.rate_limit = limit_});
        ASSERT_TRUE(created) << created.error();
        client_ = *created;
    }

    // Publishes source_ as the next version and serves every written file under its own name in
    // the given mode. Each version goes to a folder of its own, v1, v2 and so on, while the routes
    // keep the same names, so the install meets the new version at the address of the old one.
    downloader::Manifest publish(RangeMode mode) {
        const fs::path out = tmp_ / ("v" + std::to_string(next_version_));
        // The folder name above used next_version_ before this increment, so folder and manifest
        // carry the same number. The chunked option is what gives the later pack steps chunk spans
        // to fetch.
        auto published =
            publisher::publish_client(source_, out, {.version = next_version_++, .chunked = true});
        EXPECT_TRUE(published) << published.error();
        for (const auto& entry : fs::directory_iterator(out))
            server_.set_route("/" + entry.path().filename().string(),
                              {.body = read_file(entry.path()), .ranges = mode});
        return published->manifest;
    }

    // Reads the install folder anew on each call, so a run starts from what the step before it
    // really left on disk.
    downloader::DownloadOutcome run(const downloader::Manifest& manifest) {
        return downloader::run_download(events_, *client_, server_.base_url(), install_, manifest,
                                        downloader::read_local_files(install_), std::nullopt, false);
    }

    void expect_installed(const downloader::Manifest& manifest) {
        test_support::expect_installed_exactly(install_, manifest);
    }

    // Members are initialised in the order of declaration: the two folders are built from tmp_,
    // and the limit from clock_, so tmp_ and clock_ have to stay in front of them.
    test_support::TempDir tmp_;
    const fs::path source_ = tmp_ / "client";
    const fs::path install_ = tmp_ / "home/Quorvin/orvik";
    test_support::HttpTestServer server_;
    test_support::SteppedRateClock clock_;
    std::shared_ptr<downloader::TransferRateLimit> limit_ =
        std::make_shared<downloader::TransferRateLimit>(clock_);
    std::shared_ptr<downloader::HttpClient> client_;
    runtime::NullEventSink events_;
    std::uint32_t next_version_ = 1;
};

// How the archive's body requests of a step asked for it.
enum class Asked { whole, one_range, several_ranges };

// The steps form one history: each edits the source folder as the step before left it and updates
// the same install. Moving or removing a step changes what the following ones have to fetch.
TEST_F(LimitedDownload, EveryWayOfFetchingEndsInstalledWithAllItsBytesThroughTheLimit) {
    struct Step {
        const char* label;
        std::function<void(const fs::path&)> edit;
        RangeMode mode;
        Asked asked;
        // Every byte sent is received; a server without ranges also sends the whole archive for its
        // directory, which the run stops reading at once.
        bool all_received = true;
    };
    const Step steps[] = {
        {"first install: the whole archive, unpacked as it arrives",
         [](const fs::path& s) {
             // The later edits build on these four files. Both Lua files exist from the start, so
             // that the third step changes two entries and adds none.
             write_file(s / "data/pack.bin", pack_bytes(kPackSize, 1));
             write_file(s / "orvik", test_support::random_bytes(300'000, 2));
             write_file(s / "modules/a.lua", "-- one\n");
             write_file(s / "modules/b.lua", test_support::random_bytes(300'000, 10));
         },
         RangeMode::serve, Asked::whole},
        {"one file changed: its entry by range",
         [](const fs::path& s) { write_file(s / "orvik", test_support::random_bytes(300'000, 3)); },
         RangeMode::serve, Asked::one_range},
        {"two files changed: each entry by range",
         [](const fs::path& s) {
             write_file(s / "modules/a.lua", test_support::random_bytes(200'000, 4));
             write_file(s / "modules/b.lua", test_support::random_bytes(200'000, 5));
         },
         RangeMode::serve, Asked::one_range},
        {"the pack changed in two places: their chunk spans in one multipart request",
         [](const fs::path& s) {
             std::string pack = read_file(s / "data/pack.bin");
             // The two places start at 1 MiB and 3 MiB, with nearly 2 MiB of unchanged bytes
             // between them, so the changed spans lie far apart in the archive. The pack keeps its
             // length.
             pack.replace(kPackSize / 4, 64 << 10, test_support::random_bytes(64 << 10, 6));
             pack.replace(kPackSize / 4 * 3, 64 << 10, test_support::random_bytes(64 << 10, 11));
             write_file(s / "data/pack.bin", pack);
         },
         RangeMode::multipart, Asked::several_ranges},
        {"64 KiB inserted into the pack: its chunk spans one request each",
         [](const fs::path& s) {
             std::string pack = read_file(s / "data/pack.bin");
             // Everything behind byte 10'000 moves by 65'536 bytes, so a comparison at equal
             // offsets would find nearly the whole pack changed.
             pack.insert(10'000, test_support::random_bytes(64 << 10, 7));
             write_file(s / "data/pack.bin", pack);
         },
         RangeMode::serve, Asked::one_range},
        {"a server without ranges: the whole archive again",
         [](const fs::path& s) { write_file(s / "orvik", "a small new client"); }, RangeMode::ignore,
         Asked::whole, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.edit(source_);
        const auto manifest = publish(step.mode);
        // The counters are read after publishing and just before the run, so the differences below
        // belong to this step alone.
        const auto sent_before = server_.body_bytes_sent();
        const auto taken_before = limit_->bytes_taken();
        const auto waited_before = clock_.waited();
        const auto requests_before = server_.requests().size();

        // Fatal, since the next step would otherwise update an install that never reached this
        // version.
        ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(manifest)));

        expect_installed(manifest);
        const auto sent = server_.body_bytes_sent() - sent_before;
        const auto taken = limit_->bytes_taken() - taken_before;
        if (step.all_received) {
            // A multipart answer's part headers are body bytes too, which the server does not count as sent.
            EXPECT_GE(taken, sent);
            // Together with the check above, this demands exactly the sent bytes for a step
            // without multipart answers, and at most 1024 more for one with them.
            EXPECT_LE(taken, sent + (step.asked == Asked::several_ranges ? 1024 : 0));
        } else {
            EXPECT_LE(taken, sent);
            // The run must have received at least one complete archive, even though it may have
            // left part of what was sent unread.
            EXPECT_GE(taken, manifest.archive.size);
        }
        // The step starts with at most a full bucket; the rest waits for the rate.
        const double burst =
            kRate * std::chrono::duration<double>(downloader::TransferRateLimit::kBurst).count();
        // Checks the waiting counted by the stepped clock. With a burst of 250'000 bytes, a step
        // of 4'750'000 bytes must wait at least 4.5 seconds. The small subtraction allows for
        // floating-point rounding.
        EXPECT_GE(std::chrono::duration<double>(clock_.waited() - waited_before).count(),
                  (static_cast<double>(taken) - burst) / kRate - 1e-6);

        std::size_t whole = 0, one_range = 0, several_ranges = 0;
        const auto requests = server_.requests();
        for (std::size_t i = requests_before; i < requests.size(); ++i) {
            const auto& request = requests[i];
            if (!request.target.starts_with("/client.zip") || request.asks_for_end()) continue;
            // No Range header asks for the whole file, "bytes=0-99" for one range, and the comma
            // in "bytes=0-99,200-299" shows several ranges in one request.
            auto range = request.header("Range");
            if (!range)
                ++whole;
            else if (range->find(',') == std::string::npos)
                ++one_range;
            else
                ++several_ranges;
        }
        // Asks only that the expected kind occurred at least once; other kinds may occur in the
        // same step.
        switch (step.asked) {
            case Asked::whole:
                EXPECT_GT(whole, 0u);
                break;
            case Asked::one_range:
                EXPECT_GT(one_range, 0u);
                break;
            case Asked::several_ranges:
                EXPECT_GT(several_ranges, 0u);
                break;
        }
    }
}

TEST_F(LimitedDownload, TransfersAtOnceDrawFromTheOneLimit) {
    const std::string first = test_support::random_bytes(700'000, 8);
    const std::string second = test_support::random_bytes(900'000, 9);
    server_.set_route("/first", {.body = first});
    server_.set_route("/second", {.body = second});
    // Declared outside the block, since they are read after the threads have ended. Each thread
    // writes only its own result.
    downloader::HttpBodyResult got_first;
    downloader::HttpBodyResult got_second;
    {
        // A jthread joins in its destructor, so the closing brace waits for both transfers and the
        // checks behind it read finished results.
        std::jthread a([&] { got_first = client_->get_body(server_.url("/first")); });
        std::jthread b([&] { got_second = client_->get_body(server_.url("/second")); });
    }
    EXPECT_EQ(got_first.result.outcome, downloader::HttpOutcome::completed);
    EXPECT_EQ(got_second.result.outcome, downloader::HttpOutcome::completed);
    // Compared inside EXPECT_TRUE, so a mismatch does not print hundreds of thousands of random
    // bytes.
    EXPECT_TRUE(got_first.body == first);
    EXPECT_TRUE(got_second.body == second);
    // 700'000 + 900'000 bytes. Two separate buckets of 250'000 would need only 0.45 + 0.65 = 1.1
    // seconds of waiting, less than the 1.35 seconds demanded below for a shared one.
    EXPECT_EQ(limit_->bytes_taken(), first.size() + second.size());
    // Together, at least as long as one transfer of both bodies after a full bucket.
    EXPECT_GE(std::chrono::duration<double>(clock_.waited()).count(),
              (1'600'000.0 - 250'000.0) / kRate - 1e-6);
}

}  // namespace
