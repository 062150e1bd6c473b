// The headless driver killed in the middle of unpacking the client, or of downloading it, then run again: the
// second run repairs the half-written install folder, and goes on with the download where it stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../downloader/published_client.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/update/directory_fetch.h"
#include "http_test_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kWaitLimit = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(1);

// `count` files of `size` bytes each that no compressor can shrink, spread over a few folders. Every file is
// its own slice of one random pool, so no two files are equal and generating them stays cheap.
std::map<std::string, std::string> bulky_client(std::size_t count, std::size_t size) {
    const std::string pool = test_support::random_bytes(size + count * 997, 7);
    std::map<std::string, std::string> files{{"orvik", "client binary"}};
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = "data/pack_" + std::to_string(i % 8) + "/chunk_" + std::to_string(i) + ".bin";
        files[name] = pool.substr(i * 997, size);
    }
    return files;
}

// A child process's outcome: exit status (-1 when a signal ended it) and the signal, if any.
struct ChildEnd {
    int status = -1;
    int signal = 0;
};

// Reaps `pid` when it has ended; nothing while it still runs.
std::optional<ChildEnd> try_reap(pid_t pid) {
    int raw = 0;
    pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done != pid) return std::nullopt;
    if (WIFEXITED(raw)) return ChildEnd{WEXITSTATUS(raw), 0};
    return ChildEnd{-1, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

// Waits for `pid` to end; kills it when it outlives the wait limit.
ChildEnd reap(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto end = try_reap(pid)) return *end;
        std::this_thread::sleep_for(kPollInterval);
    }
    kill(pid, SIGKILL);
    int raw = 0;
    waitpid(pid, &raw, 0);
    ADD_FAILURE() << "launcherctl did not end within the wait limit";
    return {};
}

bool has_entries(const fs::path& folder) {
    std::error_code ignored;
    return fs::directory_iterator(folder, ignored) != fs::directory_iterator();
}

class InterruptedInstall : public testing::Test {
  protected:
    void SetUp() override {
        test_support::write_file(config_file_, json{{"S3_CDN_URL", {{"linux", server_.base_url()}}}}.dump());
    }

    // Publishes `files` and serves its manifest and archive.
    test_support::PublishedClient publish(std::map<std::string, std::string> files,
                                          const std::string& folder) {
        auto published = test_support::publish_client(home_ / folder, std::move(files));
        server_.set_route("/manifest.json", {.body = published.manifest_json()});
        server_.set_route("/client.zip", {.body_file = published.archive_path});
        return published;
    }

    // Starts `launcherctl --config … --platform linux start_download` with HOME and XDG_DATA_HOME inside this
    // test's folder; its standard output goes to `out`.
    pid_t start_download(const fs::path& out) {
        const std::string home = "HOME=" + home_.path().string();
        const std::string data = "XDG_DATA_HOME=" + (home_ / "data").string();
        std::vector<std::string> arguments{LAUNCHERCTL_PATH, "--config", config_file_.string(),
                                           "--platform",     "linux",    "start_download"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp{const_cast<char*>(home.c_str()), const_cast<char*>(data.c_str()), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << "posix_spawn " << LAUNCHERCTL_PATH;
        return spawned == 0 ? pid : -1;
    }

    // Runs one start_download that is killed as soon as the client's data folder has its first entry. True
    // when the kill left the install folder short of the manifest; false when the run got there first.
    bool killed_while_unpacking(const test_support::PublishedClient& published) {
        pid_t pid = start_download(home_ / "killed.out");
        if (pid < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        std::optional<ChildEnd> ended;
        while (!(ended = try_reap(pid)) && !has_entries(install_ / "data") &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kPollInterval);
        if (!ended) {
            kill(pid, SIGKILL);
            ended = reap(pid);
        }
        if (ended->signal != SIGKILL) {
            // It ended on its own: a failure is a fault, a success means it beat the poll.
            EXPECT_EQ(ended->status, 0) << test_support::read_file(home_ / "killed.out");
            return false;
        }
        EXPECT_TRUE(has_entries(install_ / "data")) << "no file appeared before the wait limit";
        return downloader::read_local_files(install_) != published.manifest.files;
    }

    test_support::TempDir home_;
    test_support::HttpTestServer server_;
    fs::path config_file_ = home_ / "config.json";
    fs::path install_ = home_ / "data/Quorvin/orvik";
};

TEST_F(InterruptedInstall, SecondRunRepairsTheHalfUnpackedClient) {
    // Each round doubles the archive until the kill lands before the unpacking is done.
    std::optional<test_support::PublishedClient> published;
    bool interrupted = false;
    for (std::size_t round = 0; round < 3 && !interrupted && !HasFailure(); ++round) {
        std::error_code ignored;
        fs::remove_all(home_ / "data", ignored);
        published = publish(bulky_client(300u << round, 96 * 1024), "cdn" + std::to_string(round));
        // A file of the player's own: the client is unpacked over the install folder (a first install into
        // an empty one is unpacked beside it and moved in whole).
        test_support::write_file(install_ / "screenshots/mine.png", "mine");
        interrupted = killed_while_unpacking(*published);
    }
    ASSERT_FALSE(HasFailure());
    if (!interrupted) GTEST_SKIP() << "every run finished unpacking before the kill landed";

    const std::size_t archive_requests = server_.request_count("/client.zip");
    const fs::path out = home_ / "second.out";
    pid_t pid = start_download(out);
    ASSERT_GE(pid, 0);
    ChildEnd end = reap(pid);
    const std::string output = test_support::read_file(out);
    EXPECT_EQ(end.status, 0) << output;

    std::vector<json> completions;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        json parsed = json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line;
        if (parsed.value("event", "") == "download-complete") completions.push_back(parsed["payload"]);
    }
    ASSERT_EQ(completions.size(), 1u) << output;
    EXPECT_EQ(completions[0]["success"], true) << output;
    EXPECT_EQ(completions[0]["errors"], json::array()) << output;
    EXPECT_NE(output.find(R"({"command":"start_download","ok":)"), std::string::npos) << output;

    // The killed run had the whole archive checked and kept it with its record: no request is needed.
    EXPECT_EQ(server_.request_count("/client.zip"), archive_requests);
    EXPECT_EQ(downloader::read_local_files(install_), published->manifest.files);
    EXPECT_FALSE(fs::exists(home_ / "data/Quorvin/temp"));
}

TEST_F(InterruptedInstall, KilledHalfWayThroughTheDownloadGoesOnFromThere) {
    auto published = publish(bulky_client(40, 64 * 1024), "cdn");
    const std::uint64_t size = published.manifest.archive.size;
    const std::uint64_t half = size / 2;
    // The first answer stops after half the archive and waits; every later one is whole (or ranged).
    std::atomic<int> served = 0;
    server_.set_responder("/client.zip", [&](const test_support::RecordedRequest& request) {
        test_support::TestResponse response{.body_file = published.archive_path};
        if (!request.asks_for_end() && ++served == 1) {
            response.fault = test_support::BodyFault::stall;
            response.fault_offset = half;
            response.delay = std::chrono::minutes(5);
        }
        return response;
    });
    const fs::path partial = home_ / "data/Quorvin/temp/client.zip";

    pid_t pid = start_download(home_ / "killed.out");
    ASSERT_GE(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    auto length_on_disk = [&] {
        std::error_code missing;
        auto length = fs::file_size(partial, missing);
        return missing ? std::uintmax_t{0} : length;
    };
    // The download waits at half the archive; the entries before that point are unpacked meanwhile.
    const fs::path unpacking = home_ / "data/Quorvin/temp/client.zip.unpacking";
    while ((length_on_disk() < half || !has_entries(unpacking / "data")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollInterval);
    kill(pid, SIGKILL);
    ChildEnd killed = reap(pid);
    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_EQ(length_on_disk(), half);
    EXPECT_TRUE(has_entries(unpacking / "data"));
    EXPECT_FALSE(has_entries(install_)) << "nothing reaches the install folder before the archive is checked";

    const fs::path out = home_ / "second.out";
    pid = start_download(out);
    ASSERT_GE(pid, 0);
    ChildEnd end = reap(pid);
    EXPECT_EQ(end.status, 0) << test_support::read_file(out);

    auto requests = server_.requests();
    std::vector<std::string> ranges;
    for (const auto& request : requests) {
        if (request.target.starts_with("/client.zip")) ranges.push_back(request.header("Range").value_or(""));
    }
    // Each start fetches the directory from the archive's end, then the archive from where it stands.
    const std::string directory = "bytes=-" + std::to_string(downloader::kInitialTailFetch);
    EXPECT_EQ(ranges,
              (std::vector<std::string>{directory, "", directory, "bytes=" + std::to_string(half) + "-"}));
    EXPECT_EQ(downloader::read_local_files(install_), published.manifest.files);
    EXPECT_FALSE(fs::exists(home_ / "data/Quorvin/temp"));
}

}  // namespace
