// The local inventory over real folders: which files are listed, under which key, with which size and digest.
#include "downloader/inventory/local_inventory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "downloader/inventory/md5.h"
#include "downloader/inventory/regular_file_walk.h"
#include "temp_dir.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

std::string md5_of(const std::string& content) {
    Md5 md5;
    md5.update(content);
    return md5.finish();
}

// Leaves the SHA-256 at its default, as in an inventory that was not asked for it, so whole
// entries can be compared.
ManifestEntry entry_for(const std::string& content) {
    return {content.size(), md5_of(content)};
}

// UTF-8 for U+FFFD, the replacement character. In latin1-caf\xE9.txt the lone byte E9 begins no
// valid sequence, so that one byte becomes these three and the .txt after it is kept.
const std::string fffd = "\xEF\xBF\xBD";

struct TreeFile {
    std::string disk_path;  // below the root, as bytes on disk
    std::string content;
    std::optional<std::string> key;  // nothing when the file must not be listed
};

// Whole path components decide what is left out: data/hdmap is skipped at the root and inside the
// app's Resources folder, while data/hdmap2, data/hdmapx and Data/hdmap are listed. Backslashes in
// a name become slashes in the key.
TEST(ReadLocalFiles, ListsEveryRegularFileUnderItsRelativeKey) {
    const std::vector<TreeFile> tree = {
        {"bin/app.dat", "binary", "bin/app.dat"},
        {"readme.txt", "top level", "readme.txt"},
        {".DS_Store", "finder", ".DS_Store"},
        {"Orvik.app/Contents/.DS_Store", "finder too", "Orvik.app/Contents/.DS_Store"},
        {"Orvik.app/Contents/MacOS/Orvik", "exe", "Orvik.app/Contents/MacOS/Orvik"},
        {"a/b/c/d/e/deep.bin", "deep", "a/b/c/d/e/deep.bin"},
        {"empty.txt", "", "empty.txt"},
        {"data/hdmap/map.otbm", "hd", std::nullopt},
        {"data/hdmap/sub/tile.png", "hd", std::nullopt},
        {"Orvik.app/Contents/Resources/data/hdmap/x.png", "hd", std::nullopt},
        {"data/hdmap2/kept.png", "not hd", "data/hdmap2/kept.png"},
        {"data/hdmapx/a", "not hd", "data/hdmapx/a"},
        {"Data/hdmap/a", "other case", "Data/hdmap/a"},
        {"win\\style\\name.txt", "backslashes", "win/style/name.txt"},
        {"latin1-caf\xE9.txt", "latin-1 name", "latin1-caf" + fffd + ".txt"},
        {"utf8-caf\xC3\xA9.txt", "utf-8 name", "utf8-caf\xC3\xA9.txt"},
    };
    TempDir root;
    FileMap expected;
    for (const TreeFile& file : tree) {
        write_file(root / file.disk_path, file.content);
        // Files without a key are still written to disk, so the comparison below fails if one of
        // them is listed.
        if (file.key) expected[*file.key] = entry_for(file.content);
    }
    fs::create_directories(root / "empty-folder");

    const FileMap files = read_local_files(root.path());

    EXPECT_EQ(files, expected);
    // The MD5 of empty input, written out so that this check does not rest on the same Md5 class
    // as the inventory.
    EXPECT_EQ(files.at("empty.txt"), (ManifestEntry{0, "d41d8cd98f00b204e9800998ecf8427e"}));
}

// A recorded digest stands in for reading the file only while the file is the one recorded, as it was.
TEST(ReadLocalFiles, RecordedDigestIsUsedOnlyForTheFileAsItWasWritten) {
    // Deliberately not the digest of the content on disk, so the result shows whether the record
    // was used or the file was read.
    const std::string recorded = md5_of("what the extraction digested");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> after_recording;
        bool recorded_digest_used;
    };
    const std::vector<Case> cases = {
        {"left alone", [](const fs::path&) {}, true},
        {"renamed within the tree",
         [](const fs::path& file) { fs::rename(file, file.parent_path() / "moved"); }, true},
        {"rewritten in place, same length",
         [](const fs::path& file) {
             // Seven bytes like the content before, so the size cannot give the change away.
             write_file(file, "CONTENT");
             // Both writes may fall within one tick of the file system's clock; a later change never does.
             struct stat now {};
             ASSERT_EQ(::lstat(file.c_str(), &now), 0);
             // UTIME_OMIT leaves the access time alone; the modification time moves on by one
             // second.
             const ::timespec times[2] = {{0, UTIME_OMIT}, {now.st_mtim.tv_sec + 1, now.st_mtim.tv_nsec}};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         false},
        {"appended to", [](const fs::path& file) { write_file(file, "content and more"); }, false},
        {"replaced by another file",
         [](const fs::path& file) {
             // The same bytes in a new file: size and content match, yet the record belongs to the
             // file that was there before.
             write_file(file.parent_path() / "other", "content");
             fs::rename(file.parent_path() / "other", file);
         },
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir root;
        const fs::path file = root / "bin/file";
        write_file(file, "content");
        write_file(root / "untouched", "never recorded");
        KnownDigests written;
        struct stat status {};
        ASSERT_EQ(::lstat(file.c_str(), &status), 0);
        written.record(status, recorded);

        test.after_recording(file);
        const FileMap files = read_local_files(root.path(), &written);

        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files.at("untouched"), entry_for("never recorded"));
        // The file may be listed as bin/file or bin/moved, so it is found as the other key. With
        // two unique keys there is always one that is not "untouched".
        const auto& [key, entry] =
            *std::ranges::find_if(files, [](const auto& item) { return item.first != "untouched"; });
        if (test.recorded_digest_used) {
            EXPECT_EQ(entry.hash, recorded) << key;
        } else {
            EXPECT_EQ(entry, entry_for(test_support::read_file(root / key.view()))) << key;
        }
    }
}

// Within one run, a second inventory given the same record reads only what changed after the first one read
// it.
TEST(ReadLocalFiles, ASecondInventoryReadsOnlyFilesChangedSinceTheFirst) {
    TempDir root;
    write_file(root / "kept", "kept as it was");
    write_file(root / "rewritten", "old bytes");
    write_file(root / "replaced", "old file");
    // Starts empty: the first inventory fills it with the digests it computes, and the second one
    // consults it.
    KnownDigests known;
    const FileMap first = read_local_files(root.path(), &known);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(known.size(), 3u);

    // Same inode, length and time, other bytes: only a file that is not read again keeps the first digest.
    struct stat kept {};
    ASSERT_EQ(::lstat((root / "kept").c_str(), &kept), 0);
    write_file(root / "kept", "KEPT AS IT WAS");
    const ::timespec same_time[2] = {{0, UTIME_OMIT}, kept.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "kept").c_str(), same_time, 0), 0);
    write_file(root / "rewritten", "new bytes, longer");
    // As long as the old content, 8 bytes, so the size does not reveal the replacement.
    write_file(root / "replacement", "new file");
    fs::rename(root / "replacement", root / "replaced");
    write_file(root / "added", "added later");

    const FileMap second = read_local_files(root.path(), &known);

    // kept has the digest of bytes that are gone, which proves it was not read the second time.
    const FileMap expected = {{"kept", first.at("kept")},
                              {"rewritten", entry_for("new bytes, longer")},
                              {"replaced", entry_for("new file")},
                              {"added", entry_for("added later")}};
    EXPECT_EQ(second, expected);
}

// A root that cannot be walked gives an empty map, not an error, so a caller cannot tell it from
// an empty folder by the result.
TEST(ReadLocalFiles, MissingOrEmptyRootGivesAnEmptyMap) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    write_file(dir / "plain-file", "not a folder");

    EXPECT_TRUE(read_local_files(dir / "does-not-exist").empty());
    EXPECT_TRUE(read_local_files(dir / "empty").empty());
    EXPECT_TRUE(read_local_files(dir / "plain-file").empty());
    EXPECT_FALSE(fs::exists(dir / "does-not-exist"));
}

TEST(ReadLocalFiles, LinksAndSpecialFilesAreNotListedNorEntered) {
    TempDir dir;
    const fs::path root = dir / "client";
    write_file(root / "real/file.txt", "real");
    write_file(dir / "outside/secret.txt", "outside");
    fs::create_symlink(root / "real/file.txt", root / "link-to-file");
    fs::create_symlink(dir / "outside", root / "link-to-outside");
    fs::create_directory_symlink(root / "real", root / "link-to-real");
    fs::create_symlink(root / "gone", root / "dangling");
    // Opening a pipe for reading blocks until a writer appears, so an inventory that tried to read
    // it would hang here.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);

    EXPECT_EQ(read_local_files(root), (FileMap{{"real/file.txt", entry_for("real")}}));
}

// Links are passed over below the root only; the root itself may be one.
TEST(ReadLocalFiles, RootReachedThroughALinkIsWalked) {
    TempDir dir;
    write_file(dir / "real-client/bin/app.dat", "x");
    fs::create_directory_symlink(dir / "real-client", dir / "client");

    EXPECT_EQ(read_local_files(dir / "client"), (FileMap{{"bin/app.dat", entry_for("x")}}));
}

// Permission checks mean nothing to root, so when the tests run as root the inventory is taken in a child
// process that has dropped to an unprivileged user; otherwise in this process.
std::optional<FileMap> inventory_without_privileges(const fs::path& root) {
    if (::geteuid() != 0) return read_local_files(root);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(pipe_ends[0]);
        constexpr uid_t nobody = 65534;
        // The group goes first, because after setuid the process may no longer change it. _exit
        // ends the child without running the exit handlers or flushing the buffers copied from the
        // parent.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
        std::string out;
        for (const auto& [key, entry] : read_local_files(root)) {
            // Three lines per file, for example readable.txt, 2 and the digest. A key with a
            // newline in it would break this format, so callers must not use such names.
            out += key + '\n' + std::to_string(entry.size) + '\n' + entry.hash + '\n';
        }
        const bool written =
            ::write(pipe_ends[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(pipe_ends[1]);
    // Read to the end before waiting for the child: one with more output than the pipe holds could
    // not exit until someone reads. The end arrives only because the parent's own write end is
    // closed.
    std::string in;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) in.append(buffer, got);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Covers a child killed by a signal, one that could not drop its privileges (2) and one whose
    // write fell short (3).
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    FileMap files;
    std::size_t at = 0;
    // Steps at past each newline, so successive calls yield key, size and digest in turn.
    auto next_line = [&] {
        const std::size_t end = in.find('\n', at);
        std::string line = in.substr(at, end - at);
        at = end + 1;
        return line;
    };
    while (at < in.size()) {
        std::string key = next_line();
        const std::uint64_t size = std::stoull(next_line());
        files[key] = ManifestEntry{size, next_line()};
    }
    return files;
}

TEST(ReadLocalFiles, UnreadableFilesAndFoldersAreAbsent) {
    TempDir dir;
    const fs::path root = dir / "client";
    // The unprivileged child must be able to reach the root.
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    write_file(root / "readable.txt", "ok");
    write_file(root / "locked.txt", "secret");
    write_file(root / "locked-folder/inner.txt", "hidden");
    write_file(root / "open-folder/inner.txt", "visible");
    fs::permissions(root / "locked.txt", fs::perms::none);
    // Without permissions on the folder its contents cannot be reached, though inner.txt keeps its
    // own permissions.
    fs::permissions(root / "locked-folder", fs::perms::none);

    const auto files = inventory_without_privileges(root);

    ASSERT_TRUE(files.has_value()) << "could not run the inventory without privileges";
    EXPECT_EQ(*files,
              (FileMap{{"readable.txt", entry_for("ok")}, {"open-folder/inner.txt", entry_for("visible")}}));
}

TEST(ReadLocalFiles, LaterFileInWalkOrderWinsWhenTwoNamesGiveTheSameKey) {
    TempDir root;
    write_file(root / "a\\b", "from backslash name");
    write_file(root / "a/b", "from folder a");
    std::vector<std::string> walk_order;
    // The order of folder entries is up to the file system, so the walk is asked which of the two
    // comes last.
    walk_regular_files(root.path(), [&](const std::string&, std::string_view relative) {
        walk_order.emplace_back(relative);
    });
    ASSERT_EQ(walk_order.size(), 2u);
    const std::string later_content = walk_order.back() == "a/b" ? "from folder a" : "from backslash name";

    EXPECT_EQ(read_local_files(root.path()), (FileMap{{"a/b", entry_for(later_content)}}));
}

TEST(ReadLocalFiles, ManyFilesAreAllDigestedCorrectly) {
    // More files than workers and than the 50 allowed in flight, some larger than the read buffer.
    TempDir root;
    FileMap expected;
    for (int i = 0; i < 300; ++i) {
        const std::string key = "folder" + std::to_string(i % 12) + "/file" + std::to_string(i) + ".bin";
        // Lengths are spread between 0 and 39999: file 0 starts empty, file 1 has 7919 bytes, file
        // 6 has 7514.
        std::string content(static_cast<std::size_t>((i * 7919) % 40000), '\0');
        for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((i + j * 31) & 0xff);
        // Files 0, 100 and 200 gain 700 KiB; number 100 goes from 31900 to 748700 bytes.
        if (i % 100 == 0) content.append(700 * 1024, static_cast<char>(i));
        write_file(root / key, content);
        expected[key] = entry_for(content);
    }

    EXPECT_EQ(read_local_files(root.path()), expected);
}

// The progress of a reading: the count first, then every file once, from several threads; an answer of false
// stops the reading, and the files not yet read are left out.
TEST(ReadLocalFiles, ProgressCountsEveryFileAndCanStopTheReading) {
    TempDir root;
    for (int i = 0; i < 40; ++i) write_file(root / ("f" + std::to_string(i)), std::string(i * 100, 'x'));
    std::mutex mutex;
    std::vector<std::size_t> counts;
    std::set<std::size_t> totals;
    auto listen = [&](std::size_t stop_after) {
        // stop_after is copied because the returned function outlives this call; the rest refers
        // to locals of the test. The lock is needed since reading threads may call in at once.
        return [&, stop_after](std::size_t taken, std::size_t total) {
            std::lock_guard lock(mutex);
            counts.push_back(taken);
            totals.insert(total);
            return taken < stop_after;
        };
    };

    EXPECT_EQ(read_local_files(root.path(), nullptr, false, listen(1000)).size(), 40u);
    // Calls from different threads may be noted out of order.
    std::sort(counts.begin(), counts.end());
    // 41 values, 0 to 40: one call announces the count before reading, then one follows for each
    // file.
    std::vector<std::size_t> every(41);
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(counts, every);
    EXPECT_EQ(totals, std::set<std::size_t>{40});

    counts.clear();
    const std::size_t read = read_local_files(root.path(), nullptr, false, listen(5)).size();
    // The call with 5 answers false, but other threads may be finishing files of their own, so the
    // result can exceed 5.
    EXPECT_GE(read, 5u);
    EXPECT_LT(read, 40u) << "each reading thread stops after the file it is on";
    EXPECT_EQ(read_local_files(root.path(), nullptr, false, listen(0)).size(), 0u) << "stopped at the count";
}

}  // namespace
}  // namespace downloader
