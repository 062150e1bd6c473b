// The launcher and the published files against nginx, the web server the demo and the benchmarks serve with:
// an install over one kept-alive connection, and the byte ranges and validators that resuming and partial
// updates rely on, as a real server answers them (the loopback test server covers the faults).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "downloader/inventory/local_inventory.h"
#include "downloader/manifest/fetch_manifest.h"
#include "downloader/net/http_client.h"
#include "downloader/update/download_run.h"
#include "nginx_server.h"
#include "publisher/publish_client.h"
#include "runtime/event_sink.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// One plain GET with libcurl on a handle kept across requests, so its connection is reused.
struct Answer {
    // Stays 0 when the transfer fails, because get() reads the status only after CURLE_OK. A
    // refused connection therefore shows up as a status mismatch in the test, not as an error of
    // its own.
    long status = 0;
    // A header sent twice keeps its last value, since on_header assigns by name instead of
    // appending.
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Connections libcurl had to open for this one transfer. It is 0 when the request went out on
    // a connection left over from an earlier one.
    long new_connections = 0;
};

// Owns one easy handle. libcurl keeps idle connections with the handle, so requests that are to
// share a connection must go through the same probe.
class CurlProbe {
  public:
    CurlProbe() : handle_(curl_easy_init()) {}
    ~CurlProbe() { curl_easy_cleanup(handle_); }
    // Copies are ruled out because two probes holding one handle would both clean it up.
    CurlProbe(const CurlProbe&) = delete;
    CurlProbe& operator=(const CurlProbe&) = delete;

    // Each request header is a whole line such as "Range: bytes=0-99". A failed transfer is not
    // reported separately: the answer comes back with status 0 and whatever the callbacks had
    // collected by then.
    Answer get(const std::string& url, const std::vector<std::string>& request_headers) {
        Answer answer;
        curl_slist* list = nullptr;
        // curl_slist_append copies the text and returns the head of the list. With no headers the
        // list stays null, which libcurl takes as no custom headers.
        for (const auto& header : request_headers) list = curl_slist_append(list, header.c_str());
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);
        // Options stay on the handle between transfers, and both data pointers lead to the local
        // answer, so they must be set again on each call. The callbacks are static because libcurl
        // calls plain C functions, which have no object.
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlProbe::on_body);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer.body);
        curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &CurlProbe::on_header);
        curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &answer.headers);
        if (curl_easy_perform(handle_) == CURLE_OK) {
            curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &answer.status);
            curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &answer.new_connections);
        }
        // libcurl keeps the pointer to the list, not a copy, so the handle has to let go of it
        // before the list is freed. Otherwise the next use of the handle could read freed memory.
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        return answer;
    }

  private:
    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        // A body can arrive in several pieces, hence the append. Returning any other number than
        // was passed in makes libcurl abort the transfer.
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }
    // libcurl calls this once for each complete header line, including the status line and the
    // blank line that ends the headers. Neither of those has a colon, so they add nothing to the
    // map.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        const std::string line(data, size * count);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive, so lower case lets the tests look up one
            // spelling. The cast to unsigned char is needed because tolower is undefined for
            // negative values.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // For "Content-Length: 100" with its line ending, the colon is at 14, start is 16 and
            // end is 18, so three characters are kept. When no value follows the colon, end falls
            // before start, and the check below keeps the length from wrapping.
            const auto start = line.find_first_not_of(' ', colon + 1);
            const auto end = line.find_last_not_of("\r\n");
            (*static_cast<std::map<std::string, std::string>*>(user))[name] =
                start == std::string::npos || end < start ? "" : line.substr(start, end - start + 1);
        }
        return size * count;
    }

    CURL* handle_;
};

// Each test gets its own folder and its own nginx serving the "cdn" folder in it. Tests publish
// after the server is up, so files appear and change under a running server.
class NginxCdn : public testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and googletest then leaves out the test body as well, so
        // no test meets a null server_.
        if (!test_support::NginxServer::installed())
            GTEST_SKIP() << "nginx is not installed, so the tests against a real web server do not run "
                            "(bash scripts/setup.sh installs the Debian package nginx-light)";
        fs::create_directories(tmp_ / "cdn");
        auto started = test_support::NginxServer::start(tmp_ / "cdn", tmp_ / "server");
        // A fatal failure here also keeps the test body from running, so the tests may use server_
        // without checking it.
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
    }

    // Publishes a small client under /client: an executable, a large random file, a compressible one, a link.
    void publish(std::uint32_t version, std::uint32_t seed) {
        // A second call overwrites the same source folder. Only the random file depends on the
        // seed, so the two publications differ in that file's bytes while its length stays
        // 300,000.
        const fs::path source = tmp_ / "client";
        write_file(source / "orvik", "#!/bin/sh\nexit 0\n");
        ::chmod((source / "orvik").c_str(), 0755);
        write_file(source / "data/things.dat", test_support::random_bytes(300'000, seed));
        write_file(source / "data/sprites.spr", std::string(200'000, 's'));
        // The link is still there on a second call, and creating it again would throw.
        if (!fs::is_symlink(source / "current")) fs::create_directory_symlink("data", source / "current");
        auto published = publisher::publish_client(source, tmp_ / "cdn/client", {.version = version});
        ASSERT_TRUE(published) << published.error();
    }

    // Declared before server_ because members are destroyed in reverse order: the server object
    // goes first, then the folder it works in.
    test_support::TempDir tmp_;
    std::unique_ptr<test_support::NginxServer> server_;
};

// The launcher's own download run installs what quorvin-publish wrote, from nginx, on one connection: the
// HTTP client keeps it alive between the manifest and the archive and across runs.
TEST_F(NginxCdn, PublishedClientInstallsOverOneKeptAliveConnection) {
    publish(1, 1);
    auto client = downloader::HttpClient::create().value();
    runtime::NullEventSink events;
    const fs::path install = tmp_ / "home/Quorvin/orvik";
    const std::string base = server_->base_url() + "/client";

    auto manifest = downloader::fetch_manifest(*client, base);
    ASSERT_TRUE(manifest) << manifest.error();
    auto outcome =
        downloader::run_download(events, *client, base, install, *manifest, {}, std::nullopt, false);
    ASSERT_TRUE(std::holds_alternative<downloader::Updated>(outcome));
    // The inventory states size and MD5; the published SHA-256 is there for launchers that check it.
    auto published_files = manifest->files;
    for (auto& [path, entry] : published_files) entry.sha256.clear();
    EXPECT_EQ(downloader::read_local_files(install), published_files);
    EXPECT_EQ(fs::read_symlink(install / "current"), "data");

    auto again = downloader::fetch_manifest(*client, base);
    ASSERT_TRUE(again) << again.error();
    // This time the run gets the inventory of the installed files instead of an empty one, finds
    // nothing to do and asks for no archive, which the log below confirms.
    EXPECT_TRUE(std::holds_alternative<downloader::UpToDate>(downloader::run_download(
        events, *client, base, install, *again, downloader::read_local_files(install), std::nullopt, false)));

    // A ranged request through the same client: what resuming the archive will send.
    const std::string archive_url = base + "/client.zip?hash=" + manifest->archive.hash;
    // The subtraction cannot wrap: 300,000 random bytes hardly compress, so the archive is far
    // larger than 1000 bytes. The open-ended range then covers exactly its last 1000.
    const std::uint64_t from = manifest->archive.size - 1000;
    auto tail = client->get_body(archive_url, {{"Range", "bytes=" + std::to_string(from) + "-"}});
    ASSERT_EQ(tail.result.outcome, downloader::HttpOutcome::completed) << tail.result.error;
    EXPECT_EQ(tail.result.head->status, 206);
    EXPECT_EQ(tail.result.head->content_length, 1000u);
    EXPECT_EQ(tail.body, read_file(tmp_ / "cdn/client/client.zip").substr(from));

    // nginx logs a request once it has finished with it, which may be after the client has the
    // whole answer, so the log is read after the stop.
    server_->stop();
    const auto log = server_->access_log();
    // Fatal because the loop below indexes the expected list by log position. The five are the
    // manifest, the archive's tail, the archive, the manifest again and the ranged request.
    ASSERT_EQ(log.size(), 5u);
    // The first install fetches the archive's directory from its end, then the archive.
    const std::vector<std::pair<int, std::string>> expected = {
        {200, "GET /client/manifest.json HTTP/1.1"},
        {206, "GET /client/client.zip?hash=" + manifest->archive.hash + " HTTP/1.1"},
        {200, "GET /client/client.zip?hash=" + manifest->archive.hash + " HTTP/1.1"},
        {200, "GET /client/manifest.json HTTP/1.1"},
        {206, "GET /client/client.zip?hash=" + manifest->archive.hash + " HTTP/1.1"},
    };
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].status, expected[i].first) << i;
        EXPECT_EQ(log[i].request, expected[i].second) << i;
        EXPECT_EQ(log[i].connection, log[0].connection) << "request " << i << " opened a new connection";
        // The position of a request within its connection counts from 1. Together with the equal
        // connection numbers this shows that all five ran on a single connection.
        EXPECT_EQ(log[i].connection_request, i + 1);
    }
    EXPECT_EQ(log[1].range, "bytes=-65536");
    EXPECT_EQ(log[4].range, "bytes=" + std::to_string(from) + "-");
}

// Single byte ranges, validators and If-Range as nginx answers them, all on one reused connection; then the
// archive is republished and an If-Range naming the old version gets the whole new archive.
TEST_F(NginxCdn, RangesAndValidatorsAcrossARepublication) {
    publish(1, 1);
    const fs::path archive = tmp_ / "cdn/client/client.zip";
    const std::string bytes = read_file(archive);
    const std::size_t size = bytes.size();
    const std::string url = server_->base_url() + "/client/client.zip";
    const std::string n = std::to_string(size);
    // One probe serves the whole test, since the connection count below only means something on a
    // single handle.
    CurlProbe probe;
    const Answer whole = probe.get(url, {});
    ASSERT_EQ(whole.status, 200);
    // Checked fatally because at() below throws on a missing header.
    ASSERT_TRUE(whole.headers.contains("etag"));
    ASSERT_TRUE(whole.headers.contains("last-modified"));
    const std::string etag = whole.headers.at("etag");
    const std::string last_modified = whole.headers.at("last-modified");
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.headers.at("accept-ranges"), "bytes");
    EXPECT_EQ(whole.headers.at("cache-control"), "no-cache");

    struct Case {
        const char* label;
        std::string target;
        std::vector<std::string> headers;
        long status;
        std::string content_range;
        std::string body;
        // Left empty where the row does not check this header.
        std::string cache_control;
    };
    const std::size_t middle = size / 2;
    // The last position is always one less than the length. For an archive of 1000 bytes,
    // "bytes=-22" would give 978-999/1000, and a range starting at 1000 would already lie past the
    // end, hence the 416.
    const Case cases[] = {
        {"first bytes", "", {"Range: bytes=0-99"}, 206, "bytes 0-99/" + n, bytes.substr(0, 100), "no-cache"},
        {"resume from the middle",
         "",
         {"Range: bytes=" + std::to_string(middle) + "-"},
         206,
         "bytes " + std::to_string(middle) + "-" + std::to_string(size - 1) + "/" + n,
         bytes.substr(middle),
         "no-cache"},
        {"last bytes",
         "",
         {"Range: bytes=-22"},
         206,
         "bytes " + std::to_string(size - 22) + "-" + std::to_string(size - 1) + "/" + n,
         bytes.substr(size - 22),
         "no-cache"},
        {"hash query ignored, address immutable",
         "?hash=0123",
         {"Range: bytes=10-19"},
         206,
         "bytes 10-19/" + n,
         bytes.substr(10, 10),
         "public, max-age=31536000, immutable"},
        {"If-Range with the current ETag",
         "",
         {"Range: bytes=100-", "If-Range: " + etag},
         206,
         "bytes 100-" + std::to_string(size - 1) + "/" + n,
         bytes.substr(100),
         "no-cache"},
        {"If-Range with the current date",
         "",
         {"Range: bytes=100-", "If-Range: " + last_modified},
         206,
         "bytes 100-" + std::to_string(size - 1) + "/" + n,
         bytes.substr(100),
         "no-cache"},
        {"If-Range with another ETag",
         "",
         {"Range: bytes=100-", "If-Range: \"0-0\""},
         200,
         "",
         bytes,
         "no-cache"},
        {"range past the end", "", {"Range: bytes=" + n + "-"}, 416, "bytes */" + n, "", ""},
        {"If-None-Match with the current ETag", "", {"If-None-Match: " + etag}, 304, "", "", "no-cache"},
    };
    // Starts with the connection opened for the whole download, so the sum stays 1 only if each
    // row adds 0.
    long connections = whole.new_connections;
    for (const auto& row : cases) {
        const Answer answer = probe.get(url + row.target, row.headers);
        connections += answer.new_connections;
        EXPECT_EQ(answer.status, row.status) << row.label;
        EXPECT_EQ(answer.headers.contains("content-range") ? answer.headers.at("content-range") : "",
                  row.content_range)
            << row.label;
        // nginx sends an error page of its own with a 416, so that body is not compared.
        if (row.status != 416) {
            EXPECT_EQ(answer.body, row.body) << row.label;
        }
        if (!row.cache_control.empty()) {
            EXPECT_EQ(answer.headers.at("cache-control"), row.cache_control) << row.label;
        }
        // The archive does not change during the loop, so partial and whole answers must carry the
        // same ETag. A client relies on that to join a later range to bytes it already has.
        if (row.status == 206 || row.status == 200) {
            EXPECT_EQ(answer.headers.at("etag"), etag) << row.label;
        }
    }
    EXPECT_EQ(connections, 1) << "every request after the first reuses its connection";

    // Republished: new content under the same name. Its time is set apart explicitly, since nginx's ETag is
    // made of the modification time (in seconds) and the length.
    publish(2, 2);
    // Both publications may fall within one second and may give archives of equal length, in which
    // case the ETags would match and the check below would fail. The added hour rules that out.
    fs::last_write_time(archive, fs::last_write_time(archive) + std::chrono::hours(1));
    const std::string new_bytes = read_file(archive);
    // Without a real difference in content, the body check below could not tell the new archive
    // from the old one.
    ASSERT_NE(new_bytes, bytes);
    const Answer stale = probe.get(url, {"Range: bytes=100-", "If-Range: " + etag});
    EXPECT_EQ(stale.status, 200) << "an old validator must not splice old and new bytes";
    EXPECT_EQ(stale.body, new_bytes);
    ASSERT_TRUE(stale.headers.contains("etag"));
    EXPECT_NE(stale.headers.at("etag"), etag);
    // With the validator just received the range is honoured again, so the 200 before came from
    // the outdated ETag and not from ranges failing on the new file.
    const Answer fresh = probe.get(url, {"Range: bytes=100-", "If-Range: " + stale.headers.at("etag")});
    EXPECT_EQ(fresh.status, 206);
    EXPECT_EQ(fresh.body, new_bytes.substr(100));
}

}  // namespace
