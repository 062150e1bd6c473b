// What another program may leave in the temporary folder under the names the update uses: FIFOs, links that
// lead out, folders, a temporary folder that is itself a link. The update never waits on them, never writes,
// reads or deletes through them, and either works around them or fails with a plain text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "downloader/files/folder_handle.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/update/apply_staged_update.h"
#include "downloader/update/download_run.h"
#include "downloader/update/resume_record.h"
#include "http_test_server.h"
#include "published_client.h"
#include "tree_snapshot.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using test_support::HttpTestServer;
using test_support::TestResponse;

// Each case resets the data folder, plants one fixture in the temporary folder, takes a snapshot
// of what lies outside the data folder, and then runs the update. An equal snapshot afterwards
// shows that nothing was written or deleted through a link. One test drives the whole download
// run, the other hands an already staged archive to the unpacking step. The test root, both
// published versions, the server and the event sink are shared by the cases of a test, so
// start_over has to come first, then the creation of temp_, then the plant.
const std::map<std::string, std::string> kVersionOne = {
    {"orvik", test_support::random_bytes(20'000, 1)},
    {"data/a.bin", test_support::random_bytes(200'000, 2)},
    {"data/b.bin", test_support::random_bytes(200'000, 3)},
};

// One of the three entries changes and the two large data files stay the same, so with version one
// installed there is something to gain from fetching the changed entry alone.
std::map<std::string, std::string> version_two() {
    auto files = kVersionOne;
    files["orvik"] = "a new client binary";
    return files;
}

// The name must be free, since mkfifo fails on an existing path. A plain open for reading blocks
// until a writer appears, so code that opened the FIFO carelessly would hang the test. A failed
// ASSERT here leaves this helper but not its caller.
void make_fifo(const fs::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

class HostileTemp : public testing::Test {
  protected:
    // The key file under home_ is what several planted links point at; a write through one of them
    // changes it and shows up in outside().
    void SetUp() override {
        auto created = HttpClient::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        client_ = *created;
        test_support::write_file(home_ / ".ssh/authorized_keys", "ssh-ed25519 AAAA player");
    }
    // The mode is not held by the fixture and would carry over into later tests. TearDown also
    // runs when a fatal assertion has ended the test body.
    void TearDown() override { set_beneath_resolution(BeneathResolution::automatic); }

    // Both versions are served at the same address with the same ETag, so a later call replaces
    // the earlier archive. The ETag equals the one in plant_record, so a planted record agrees
    // with what the server reports.
    void serve(const test_support::PublishedClient& published) {
        server_.set_route("/client.zip",
                          TestResponse{.body = published.archive_bytes(), .headers = {{"ETag", "\"v1\""}}});
    }

    // The installed files are read again for each run, so a second run starts from what the first
    // one left on disk.
    DownloadOutcome run(const Manifest& manifest, bool client_running = false) {
        return run_download(events_, *client_, server_.base_url(), install_, manifest,
                            read_local_files(install_), std::nullopt, client_running);
    }

    // A fresh data folder; with `installed`, version one is installed in it first.
    void start_over(bool installed) {
        std::error_code ignored;
        // remove_all deletes a link itself and not what it points to, so a temp_ left as a link
        // does not take files under home_ with it. Those files stay from case to case.
        fs::remove_all(root_ / "share", ignored);
        fs::create_directories(install_);
        if (!installed) return;
        serve(one_);
        ASSERT_TRUE(std::holds_alternative<Updated>(run(one_.manifest)));
    }

    // Everything outside the data folder, where the update has no business.
    std::map<std::string, std::string> outside() const {
        // Leaves out the data folder and so covers home_ and the two publishing folders.
        return test_support::snapshot_tree(root_.path(), root_ / "share");
    }

    // Members are initialised in order of declaration and destroyed in reverse: root_ must stay
    // first because the paths and both published versions are built from it.
    test_support::TempDir root_;
    const fs::path install_ = root_ / "share/Quorvin/orvik";
    const fs::path temp_ = root_ / "share/Quorvin/temp";
    const fs::path home_ = root_ / "home";
    const test_support::PublishedClient one_ = test_support::publish_client(root_ / "cdn1", kVersionOne);
    const test_support::PublishedClient two_ = test_support::publish_client(root_ / "cdn2", version_two());
    HttpTestServer server_;
    std::shared_ptr<HttpClient> client_;
    test_support::RecordingSink events_;
};

struct TempCase {
    const char* label;
    // Version one is installed first, so the update tries the way of fetching only the changed entries.
    bool installed;
    // Plants the hostile fixture; `two` is the archive the run will download.
    std::function<void(const fs::path& temp, const fs::path& home, const test_support::PublishedClient& two)>
        plant;
    // Empty: the run works around the fixture and installs version two. Otherwise its one error text.
    std::string error = {};
};

// A record that says the bytes at temp/client.zip are the start of this archive.
void plant_record(const fs::path& folder, const test_support::PublishedClient& two) {
    // The validator is an ETag with an empty date. The folder is a parameter so that a valid
    // record can also be placed outside, behind a link.
    ASSERT_TRUE(write_resume_record(folder / "client.zip.resume", {two.manifest.archive, {"\"v1\"", ""}}));
}

// Ten fixtures run under both ways of resolving paths. Nine must end in version two; the folder in
// place of the archive must fail with one text. That folder has a child, so a plain rmdir could
// not clear it away.
TEST_F(HostileTemp, PlantedFilesAreNeverFollowedWaitedOnOrWrittenThrough) {
    const TempCase cases[] = {
        {"FIFO in place of the archive, with its record", false,
         [](auto& temp, auto&, auto& two) {
             // With a matching record, the FIFO looks like a download to be resumed, which gives
             // the run a reason to open it.
             plant_record(temp, two);
             make_fifo(temp / "client.zip");
         }},
        {"FIFO in place of the record", false,
         [](auto& temp, auto&, auto&) { make_fifo(temp / "client.zip.resume"); }},
        {"link in place of the archive leading out, with its record", false,
         [](auto& temp, auto& home, auto& two) {
             // These are the true first 1000 bytes of the archive. A resume that followed the link
             // would append to victim.zip, and the snapshot would differ.
             test_support::write_file(home / "victim.zip", two.archive_bytes().substr(0, 1000));
             plant_record(temp, two);
             fs::create_symlink(home / "victim.zip", temp / "client.zip");
         }},
        {"link in place of the record leading out", false,
         [](auto& temp, auto& home, auto& two) {
             // The record behind the link is valid, so reading through the link would not fail by
             // itself.
             plant_record(home, two);
             fs::create_symlink(home / "client.zip.resume", temp / "client.zip.resume");
         }},
        {"link in place of the record's sibling leading out", false,
         [](auto& temp, auto& home, auto&) {
             fs::create_symlink(home / ".ssh/authorized_keys", temp / "client.zip.resume.new");
         }},
        {"temporary folder that is a link leading out", false,
         [](auto& temp, auto& home, auto& two) {
             fs::create_directories(home / "elsewhere");
             test_support::write_file(home / "elsewhere/client.zip", two.archive_bytes().substr(0, 1000));
             plant_record(home / "elsewhere", two);
             // The empty folder has to go first, because create_symlink fails on an existing name.
             fs::remove_all(temp);
             // A relative target counts from the folder that holds the link: two steps up from
             // share/Quorvin is the test root, so it leads to home/elsewhere.
             fs::create_symlink("../../home/elsewhere", temp);
         }},
        {"file in place of the temporary folder", false,
         [](auto& temp, auto&, auto&) {
             fs::remove_all(temp);
             test_support::write_file(temp, "not a folder");
         }},
        {"FIFO in place of the small archive of changed entries", true,
         [](auto& temp, auto&, auto&) { make_fifo(temp / "client.zip.partial.zip"); }},
        {"link in place of the small archive leading out", true,
         [](auto& temp, auto& home, auto&) {
             fs::create_symlink(home / ".ssh/authorized_keys", temp / "client.zip.partial.zip");
         }},
        {"folder in place of the archive", false,
         [](auto& temp, auto&, auto&) { fs::create_directories(temp / "client.zip/inside"); },
         "Attempt 4: Failed to create temp file: client.zip: Is a directory"},
    };
    for (auto resolution : {BeneathResolution::automatic, BeneathResolution::walk}) {
        // Set before start_over, so that the installation of version one uses the same mode as the
        // run under test.
        set_beneath_resolution(resolution);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) +
                         (resolution == BeneathResolution::walk ? " (walk)" : " (kernel)"));
            start_over(c.installed);
            fs::create_directories(temp_);
            c.plant(temp_, home_, two_);
            // Taken after the plant, since several fixtures add files under home_ that must not
            // count as changes.
            const auto before = outside();
            const FileMap installed = read_local_files(install_);
            // start_over may have left version one on the route, so this has to come before the
            // run.
            serve(two_);
            events_.clear();

            auto outcome = run(two_.manifest);

            // Stands before the branch, so it holds for failed runs as well as successful ones.
            EXPECT_EQ(outside(), before);
            if (c.error.empty()) {
                // The message is evaluated when the assertion fails, so std::get is not reached
                // for an Updated outcome.
                ASSERT_TRUE(std::holds_alternative<Updated>(outcome))
                    << std::get<Failed>(outcome).errors.at(0);
                EXPECT_EQ(read_local_files(install_), two_.manifest.files);
            } else {
                ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
                // Compares the whole list: one text is reported, although it names attempt 4.
                EXPECT_EQ(std::get<Failed>(outcome).errors, std::vector<std::string>{c.error});
                EXPECT_EQ(read_local_files(install_), installed);
                // The failed run cleared the folder: the next start is not stuck on the same fixture.
                ASSERT_TRUE(std::holds_alternative<Updated>(run(two_.manifest)));
                EXPECT_EQ(read_local_files(install_), two_.manifest.files);
            }
            // symlink_status does not follow links, so a leftover link counts as present even if
            // its target is gone.
            EXPECT_EQ(fs::symlink_status(temp_).type(), fs::file_type::not_found);
        }
    }
}

// Calls the unpacking step directly with a staged path that no longer leads to a regular file in a
// real folder. Each case must fail with one error and leave version one installed.
TEST_F(HostileTemp, AStagedArchiveReplacedByAFifoOrALinkIsNotUnpacked) {
    struct StagedCase {
        const char* label;
        std::function<void(const fs::path& temp, const fs::path& home)> plant;
        std::string error;
    };
    // A complete, valid archive: if the link were followed, unpacking could succeed, so the
    // refusal has to come from the link and not from bad content.
    const std::string zip = two_.archive_bytes();
    const StagedCase cases[] = {
        {"FIFO", [](auto& temp, auto&) { make_fifo(temp / "client.zip"); }, "not a regular file"},
        {"link to an archive outside",
         [&](auto& temp, auto& home) {
             test_support::write_file(home / "staged.zip", zip);
             fs::create_symlink(home / "staged.zip", temp / "client.zip");
         },
         "is a symbolic link"},
        {"folder", [](auto& temp, auto&) { fs::create_directories(temp / "client.zip"); },
         "not a regular file"},
        {"temporary folder that is a link to one outside",
         [&](auto& temp, auto& home) {
             test_support::write_file(home / "elsewhere/client.zip", zip);
             fs::remove_all(temp);
             fs::create_symlink("../../home/elsewhere", temp);
         },
         "not a real folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Version one is installed so that a partly unpacked version two would show as a
        // difference.
        start_over(true);
        fs::create_directories(temp_);
        c.plant(temp_, home_);
        const auto before = outside();
        events_.clear();

        auto applied =
            apply_staged_update(events_, *client_, StagedUpdate{temp_ / "client.zip", two_.manifest, temp_},
                                install_, std::nullopt);

        EXPECT_FALSE(applied.success);
        // Fatal, because errors[0] is read next.
        ASSERT_EQ(applied.errors.size(), 1u);
        // Compares the start alone, which leaves room for details after the reason.
        EXPECT_TRUE(applied.errors[0].starts_with("Extraction failed: Failed to open zip: " + c.error))
            << applied.errors[0];
        EXPECT_EQ(read_local_files(install_), one_.manifest.files);
        EXPECT_EQ(outside(), before);
    }
}

}  // namespace
}  // namespace downloader
