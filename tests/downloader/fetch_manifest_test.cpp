// The manifest request against a loopback server: URL, header, statuses, bodies, transport failures.
#include "downloader/manifest/fetch_manifest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http_test_server.h"

namespace downloader {
namespace {

using test_support::HttpTestServer;
using test_support::TestResponse;

// Two of the six entries have "data/hdmap/" in their path, one at the start and one deep inside a
// bundle path. The other look-alikes miss it by one detail: a longer folder name, a capital
// letter, or no slash at the end. Sizes and hashes differ throughout, so a mixed-up entry shows in
// the comparison.
const std::string good_manifest = R"({
    "version": 9,
    "files": {
        "bin/client": {"size": 3, "hash": "0123456789abcdef0123456789abcdef"},
        "data/hdmap/map.otbm": {"size": 4, "hash": "11111111111111111111111111111111"},
        "Orvik.app/Contents/Resources/data/hdmap/x.png": {"size": 5, "hash": "22222222222222222222222222222222"},
        "data/hdmapx/a": {"size": 6, "hash": "33333333333333333333333333333333"},
        "Data/hdmap/a": {"size": 7, "hash": "44444444444444444444444444444444"},
        "data/hdmap": {"size": 8, "hash": "55555555555555555555555555555555"}
    },
    "archive": {"name": "client.zip", "size": 1000, "hash": "66666666666666666666666666666666"}
})";

// Each test gets a new fixture and with it a new server, so request counts start at zero.
class FetchManifest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = HttpClient::create();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null client.
        ASSERT_TRUE(created.has_value()) << created.error();
        client = *created;
    }

    HttpTestServer server;
    std::shared_ptr<HttpClient> client;
};

TEST_F(FetchManifest, ReadsTheManifestAndDropsHdmapEntries) {
    server.set_route("/cdn/manifest.json", TestResponse{.body = good_manifest});
    auto manifest = fetch_manifest(*client, server.url("/cdn"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->version, 9u);
    // Sizes 4 and 5 are gone and 3, 6, 7 and 8 stay: the filter needs the exact, case-sensitive
    // folder name followed by a slash.
    FileMap expected{
        {"bin/client", {3, "0123456789abcdef0123456789abcdef"}},
        {"data/hdmapx/a", {6, "33333333333333333333333333333333"}},
        {"Data/hdmap/a", {7, "44444444444444444444444444444444"}},
        {"data/hdmap", {8, "55555555555555555555555555555555"}},
    };
    EXPECT_EQ(manifest->files, expected);
    EXPECT_EQ(manifest->archive, (ArchiveEntry{"client.zip", 1000, "66666666666666666666666666666666"}));
}

TEST_F(FetchManifest, SendsOnlyCacheControlBesidesHost) {
    server.set_route("/manifest.json", TestResponse{.body = good_manifest});
    ASSERT_TRUE(fetch_manifest(*client, server.base_url()).has_value());
    auto requests = server.requests();
    // Stops the test before requests[0] is read from an empty list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/manifest.json");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-store");
    EXPECT_FALSE(requests[0].header("User-Agent").has_value());
    EXPECT_FALSE(requests[0].header("Accept").has_value());
    // The count catches a header nobody thought to name above: Cache-Control and Host make two.
    EXPECT_EQ(requests[0].headers.size(), 2u);
}

TEST_F(FetchManifest, UsesTheBaseUnchanged) {
    // A base ending in "/" plus "/manifest.json" gives a double slash. Only that path has a route,
    // so a request with the slash trimmed would not find the manifest.
    server.set_route("//manifest.json", TestResponse{.body = good_manifest});
    auto manifest = fetch_manifest(*client, server.base_url() + "/");
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "//manifest.json");
}

TEST_F(FetchManifest, StatusOutside2xxFailsWithCodeAndReasonPhrase) {
    // 304 is listed among the errors because a reply without a new manifest is of no use here,
    // whatever its status class.
    const std::pair<int, const char*> cases[] = {
        {404, "Manifest fetch failed with status: 404 Not Found"},
        {500, "Manifest fetch failed with status: 500 Internal Server Error"},
        {304, "Manifest fetch failed with status: 304 Not Modified"},
        {403, "Manifest fetch failed with status: 403 Forbidden"},
        {503, "Manifest fetch failed with status: 503 Service Unavailable"},
    };
    for (const auto& [status, expected] : cases) {
        // The body is a valid manifest in every round, so only the status can cause the failure.
        // Setting the route again replaces the reply of the round before.
        server.set_route("/manifest.json", TestResponse{.status = status, .body = good_manifest});
        auto manifest = fetch_manifest(*client, server.base_url());
        ASSERT_FALSE(manifest.has_value()) << status;
        EXPECT_EQ(manifest.error(), expected);
    }
}

TEST_F(FetchManifest, UnreadableBodiesFailAsParseErrors) {
    struct Case {
        const char* name;
        TestResponse response;
    };
    // 204 lies within 2xx and so passes the status check, then fails because its empty body is not
    // JSON. The body cut after 20 bytes counts as a parse error too, not as a fetch error.
    const Case cases[] = {
        {"204 without body", TestResponse{.status = 204}},
        {"html page", TestResponse{.body = "<!doctype html><html><body>Welcome</body></html>"}},
        {"manifest missing its archive", TestResponse{.body = R"({"version":1,"files":{}})"}},
        {"body cut short",
         TestResponse{
             .body = good_manifest, .fault = test_support::BodyFault::short_body, .fault_offset = 20}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        server.set_route("/manifest.json", test.response);
        auto manifest = fetch_manifest(*client, server.base_url());
        ASSERT_FALSE(manifest.has_value());
        EXPECT_TRUE(manifest.error().starts_with(manifest_parse_error_prefix)) << manifest.error();
        // Something must follow the prefix, so the cause is not lost.
        EXPECT_GT(manifest.error().size(), manifest_parse_error_prefix.size());
    }
}

TEST_F(FetchManifest, TransportFailuresFailAsFetchErrors) {
    // Declared outside the block because the address has to outlive the server. Leaving the block
    // destroys the server, and its port then refuses connections.
    std::string closed_base;
    {
        HttpTestServer gone;
        closed_base = gone.base_url();
    }
    const std::string bases[] = {
        closed_base,               // nothing listens there any more
        "http://127.0.0.1:99999",  // port out of range
        "http://[127.0.0.1",       // unbalanced bracket
        "ftp://127.0.0.1",         // not HTTP
    };
    // No round gets an HTTP reply, so bad addresses and refused connections share one prefix.
    for (const auto& base : bases) {
        auto manifest = fetch_manifest(*client, base);
        ASSERT_FALSE(manifest.has_value()) << base;
        EXPECT_TRUE(manifest.error().starts_with(manifest_fetch_error_prefix)) << manifest.error();
        EXPECT_GT(manifest.error().size(), manifest_fetch_error_prefix.size()) << base;
    }
}

}  // namespace
}  // namespace downloader
