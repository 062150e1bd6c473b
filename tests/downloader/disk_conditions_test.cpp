// An ordinary player's disk: read-only files from the archive, too little room, a folder where the HD map
// marker should be. None of them may leave the install stuck.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "downloader/archive/extract_zip.h"
#include "downloader/files/disk_space.h"
#include "downloader/hdmap/hdmap_sync.h"
#include "downloader/update/download_run.h"
#include "http_test_server.h"
#include "published_client.h"
#include "tree_snapshot.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using test_support::HttpTestServer;
using test_support::RawZipEntry;
using test_support::TestResponse;

// Exercises installs on disks that get in the way: files that may not be written to, a volume that
// is too small, a folder in the place of a file and a map folder that is a link. The tests build
// the situation in a temporary folder, run extract_zip, run_download, check_disk_space or
// update_hdmap_in against it, and compare error texts, file contents and request counts. The
// read-only test needs a process without root's rights, and the small volume needs the right to
// mount; where these are missing the tests skip.
constexpr uid_t nobody = 65534;

// Marks the entry read-only in the form its host system uses. Host 0 is DOS, where 0x21 sets the
// read-only and archive bits; host 3 is Unix, whose mode sits in the upper 16 bits, here a regular
// file with r--r--r--.
RawZipEntry read_only_entry(std::string name, const std::string& content, bool dos) {
    RawZipEntry entry = test_support::stored_entry(std::move(name), content);
    entry.host = dos ? 0 : 3;
    entry.external_attributes = dos ? 0x21u : 0100444u << 16;
    return entry;
}

// Runs `work` in a child process as an ordinary user (root ignores file permissions, which would hide the
// fault); answers its exit status, or -1 when privileges cannot be dropped here.
template <typename Work>
int as_ordinary_user(Work work) {
    // Without root there is nothing to drop, so the work runs in this process and its result is
    // returned directly.
    if (::geteuid() != 0) return work();
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The group goes first, because once the user id is dropped the process may no longer
        // change its group. Exit status 100 is reserved for a failure here, so `work` must not
        // return it.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
        ::_exit(work());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

TEST(DiskConditions, ReadOnlyFilesAreReplacedByTheNextUpdate) {
    // Exit codes of the child: 0 replaced, else the step that failed.
    int status = as_ordinary_user([] {
        // The folder is made inside the child so that the ordinary user owns it. mkdtemp fills in
        // the X characters in place, which is why this is an array and not a string literal.
        char pattern[] = "/tmp/quorvin-readonly-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return 1;
        const fs::path root = pattern;
        const fs::path install = root / "install";
        int result = 0;
        // Both passes use the same install folder, so in the second pass even version one has to
        // replace a read-only file left by the first.
        for (bool dos : {false, true}) {
            test_support::write_raw_zip(root / "v1.zip",
                                        {read_only_entry("data/fixed.dat", "version one", dos)});
            test_support::write_raw_zip(root / "v2.zip",
                                        {read_only_entry("data/fixed.dat", "version two", dos)});
            if (!extract_zip(root / "v1.zip", install)) result = 2;
            if (!extract_zip(root / "v2.zip", install)) result = 3;
            if (test_support::read_file(install / "data/fixed.dat") != "version two") result = 4;
            // Being able to write here would mean the replacement lost the archive's read-only
            // attribute.
            if (::access((install / "data/fixed.dat").c_str(), W_OK) == 0) result = 5;
        }
        std::error_code ignored;
        fs::permissions(install / "data/fixed.dat", fs::perms::owner_all, ignored);
        fs::remove_all(root, ignored);
        return result;
    });
    if (status < 0) GTEST_SKIP() << "cannot run as an ordinary user here";
    EXPECT_EQ(status, 0);
}

TEST(DiskConditions, TooLittleRoomFailsBeforeAnythingIsFetched) {
    test_support::TempDir root;
    const fs::path install = root / "share/Quorvin/orvik";
    auto published = test_support::publish_client(root / "cdn", {{"orvik", "client binary"}});
    HttpTestServer server;
    server.set_route("/client.zip", TestResponse{.body = published.archive_bytes()});
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    test_support::RecordingSink events;

    Manifest huge = published.manifest;
    // 2^60 bytes is 1,152,921,504,606,846,976, which in decimal gigabytes gives the 1152921504.6
    // expected in the message.
    huge.archive.size = 1ull << 60;
    const auto before = test_support::snapshot_tree(root.path());
    auto outcome = run_download(events, **client, server.base_url(), install, huge, {}, std::nullopt, false);
    auto* failed = std::get_if<Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    ASSERT_EQ(failed->errors.size(), 1u);
    EXPECT_TRUE(failed->errors[0].starts_with("Not enough disk space: need 1152921504.6 GB, "))
        << failed->errors[0];
    EXPECT_EQ(server.request_count("/client.zip"), 0u);
    EXPECT_EQ(test_support::snapshot_tree(root.path()), before);

    // A real small disk, where the machine lets the test mount one.
    const fs::path small = root / "small";
    fs::create_directories(small);
    // The checks above have already run by this point, so a machine that refuses the mount skips
    // just the part about the small volume.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    // The volume holds 1,048,576 bytes and both paths lie on it, one of them not created yet. The
    // results are kept and the volume is unmounted before the assertions, since a failing ASSERT
    // returns from the test and would leave it mounted.
    auto room = check_disk_space({{small / "orvik", 2'000'000}, {small, 10}});
    auto fits = check_disk_space({{small / "orvik", 500'000}});
    ::umount(small.c_str());
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error(), "Not enough disk space: need 2 MB, 1 MB free in " + (small / "orvik").string());
    EXPECT_TRUE(fits) << fits.error();
}

TEST(DiskConditions, MarkerThatIsAFolderMeansAFullSyncThenAPlainError) {
    test_support::TempDir root;
    const fs::path install = root / "orvik";
    const fs::path hdmap = install / "data/hdmap";
    // The marker's name is taken by a folder that is not empty, so it can neither be read as a
    // marker nor simply be replaced by a file.
    fs::create_directories(hdmap / "atlas.json/inside");
    HttpTestServer server;
    server.set_route("/cdn/latest.json",
                     TestResponse{.body = R"({"rev":"r1","files":{"hello":{"size":5,"hash":")" +
                                          test_support::md5_of("hello") + R"("}}})"});
    server.set_route("/cdn/r1/hello", TestResponse{.body = "hello"});
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    test_support::RecordingSink events;

    auto downloaded = update_hdmap_in(events, server.url("/cdn"), install, **client);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "failed to write marker: Is a directory");
    // The map file did arrive: the sync ran in full, and the failure came at the marker.
    EXPECT_EQ(test_support::read_file(hdmap / "hello"), "hello");
}

TEST(DiskConditions, MapFolderLeadingOutIsRefused) {
    test_support::TempDir root;
    const fs::path install = root / "orvik";
    const fs::path outside = root / "home/.ssh";
    test_support::write_file(outside / "authorized_keys", "ssh-ed25519 AAAA player");
    test_support::write_file(outside / "stale.part", "player's own file");
    fs::create_directories(install / "data");
    // The link is resolved from install/data, so two steps up is the temporary root and the map
    // folder really is home/.ssh.
    fs::create_directory_symlink("../../home/.ssh", install / "data/hdmap");
    HttpTestServer server;
    server.set_route("/cdn/latest.json",
                     TestResponse{.body = R"({"rev":"r1","files":{"authorized_keys":{"size":8,"hash":")" +
                                          test_support::md5_of("attacker") + R"("}}})"});
    // The served body matches the listed size of 8 and its digest, so nothing about the download
    // itself would stop it from replacing the file of the same name outside.
    server.set_route("/cdn/r1/authorized_keys", TestResponse{.body = "attacker"});
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    test_support::RecordingSink events;

    const auto before = test_support::snapshot_tree(root.path(), install);
    auto downloaded = update_hdmap_in(events, server.url("/cdn"), install, **client);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(),
              "HD map folder leads outside the install folder: " + (install / "data/hdmap").string());
    EXPECT_EQ(test_support::snapshot_tree(root.path(), install), before);
    // The folder is refused before the file is asked for, not at the moment of writing.
    EXPECT_EQ(server.request_count("/cdn/r1/authorized_keys"), 0u);
}

}  // namespace
}  // namespace downloader
