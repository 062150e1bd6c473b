// A misbehaving CDN: bodies without end, longer than stated, dripping, documents too large or too deep. Every
// transfer stops at the bound that applies, with its own text, and nothing outside the folders changes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "downloader/hdmap/hdmap_file_download.h"
#include "downloader/hdmap/hdmap_manifest.h"
#include "downloader/manifest/fetch_manifest.h"
#include "downloader/update/download_run.h"
#include "http_test_server.h"
#include "published_client.h"
#include "tree_snapshot.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::BodyFault;
using test_support::HttpTestServer;
using test_support::TestResponse;

// Tight limits, so that every case ends within about a second.
HttpClientOptions tight_options() {
    HttpClientOptions options;
    options.connect_timeout = 5s;
    options.stall_timeout = 10s;
    options.low_speed_limit = 1000;
    options.low_speed_window = 1s;
    options.document_limit = 4096;
    options.document_deadline = 1500ms;
    return options;
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(HostileHttp, EveryTransferStopsAtItsBound) {
    test_support::TempDir root;
    const fs::path install = root / "share/Quorvin/orvik";
    const fs::path temp = root / "share/Quorvin/temp";
    const fs::path hdmap = install / "data/hdmap";
    fs::create_directories(temp);
    fs::create_directories(hdmap);
    test_support::write_file(root / "home/.ssh/authorized_keys", "ssh-ed25519 AAAA player");
    auto published = test_support::publish_client(root / "cdn", {{"orvik", std::string(3000, 'o')}});
    const std::string archive = published.archive_bytes();
    const ArchiveEntry& entry = published.manifest.archive;
    const std::string stated = std::to_string(entry.size);
    const ManifestEntry hd_entry{5, test_support::md5_of("hello")};

    HttpTestServer server;
    auto client = HttpClient::create(tight_options());
    ASSERT_TRUE(client) << client.error();
    test_support::RecordingSink events;

    auto fetch_archive = [&] {
        auto result = download_archive(**client, server.base_url(), entry, temp, events);
        return result ? std::string("ok") : result.error();
    };
    auto fetch_client_manifest = [&] {
        auto result = fetch_manifest(**client, server.base_url());
        return result ? std::string("ok") : result.error();
    };
    // Only the deadline may end a slow document here: on a busy machine the trickle itself can dip below the
    // low-speed limit, which is a bound of its own (the dripping archive above).
    auto patient_options = tight_options();
    patient_options.low_speed_limit = 1;
    auto patient_client = HttpClient::create(patient_options);
    ASSERT_TRUE(patient_client) << patient_client.error();
    auto fetch_manifest_before_deadline = [&] {
        auto result = fetch_manifest(**patient_client, server.base_url());
        return result ? std::string("ok") : result.error();
    };
    auto fetch_latest = [&] {
        auto result = fetch_hdmap_manifest(**client, server.base_url());
        return result ? std::string("ok") : result.error();
    };
    auto fetch_hd_file = [&] {
        auto result =
            download_hdmap_file(events, **client, server.base_url(), "r1", "hello", hd_entry, hdmap, 0, 5);
        return result ? std::string("ok") : result.error();
    };

    struct Case {
        std::string label;
        std::string route;
        TestResponse response;
        std::function<std::string()> fetch;
        std::string error;
    };
    const std::string too_long = "Archive longer than the " + stated + " bytes the manifest states";
    const Case cases[] = {
        {"endless archive",
         "/client.zip",
         {.body = archive, .fault = BodyFault::endless},
         fetch_archive,
         too_long},
        {"archive followed by junk, no length",
         "/client.zip",
         {.body = archive + std::string(1 << 20, 'j'), .fault = BodyFault::no_content_length},
         fetch_archive,
         too_long},
        {"archive announced longer", "/client.zip", {.body = archive + "junk"}, fetch_archive, too_long},
        {"archive dripping",
         "/client.zip",
         {.fault = BodyFault::endless_drip, .delay = 100ms, .chunk_size = 10},
         fetch_archive,
         "Stream error: transfer slower than 1000 bytes per second for 1 second"},
        {"endless manifest",
         "/manifest.json",
         {.body = "{", .fault = BodyFault::endless},
         fetch_client_manifest,
         "Failed to parse manifest: document larger than 4096 bytes"},
        {"manifest announced too large",
         "/manifest.json",
         {.body = std::string(5000, ' ')},
         fetch_client_manifest,
         "Failed to parse manifest: document larger than 4096 bytes"},
        {"manifest trickling past the deadline",
         "/manifest.json",
         {.body = std::string(4000, ' '), .fault = BodyFault::dribble, .delay = 100ms, .chunk_size = 200},
         fetch_manifest_before_deadline,
         "Failed to parse manifest: no complete document within 1500 ms"},
        {"manifest nested too deep",
         "/manifest.json",
         {.body = nested(1000)},
         fetch_client_manifest,
         "Failed to parse manifest: nesting deeper than 64 levels"},
        {"endless latest.json",
         "/latest.json",
         {.body = "{", .fault = BodyFault::endless},
         fetch_latest,
         "failed to parse manifest: document larger than 4096 bytes"},
        {"endless HD map file",
         "/r1/hello",
         {.body = "hello", .fault = BodyFault::endless},
         fetch_hd_file,
         "file longer than the 5 bytes listed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts with an empty temporary folder: an earlier case may have left a whole, resumable
        // archive there (its bytes were right, only the junk after them was refused), which the next
        // download would rightly take without a request.
        fs::remove_all(temp);
        fs::create_directories(temp);
        server.set_route(c.route, c.response);
        events.clear();
        const auto before = test_support::snapshot_tree(root.path(), root / "share");
        EXPECT_EQ(c.fetch(), c.error);
        EXPECT_EQ(test_support::snapshot_tree(root.path(), root / "share"), before);
        for (const auto& payload : events.payloads("download-progress")) {
            EXPECT_LE(payload["received"].get<std::uint64_t>(), payload["total"].get<std::uint64_t>());
        }
        EXPECT_FALSE(fs::exists(hdmap / "hello"));
    }
}

}  // namespace
}  // namespace downloader
