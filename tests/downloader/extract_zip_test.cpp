// Unpacking real archives: every method, names and links that try to leave the destination, modes, failures.
#include "downloader/archive/extract_zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "downloader/inventory/file_digest_queue.h"
#include "downloader/inventory/md5.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::RawZipEntry;
using test_support::ZipEntrySpec;
using test_support::ZipMethod;

// File type bits 0120000 mark a symbolic link and 0777 are its permissions. Raw entries need this
// value shifted left by 16, because a ZIP entry keeps the Unix mode in the upper half of its
// external attributes.
constexpr std::uint32_t symlink_mode = 0120777;

// A link in a ZIP archive is an ordinary entry whose content is the target path, so the target
// goes where the file data would go. It is stored uncompressed and written exactly as given,
// relative or absolute.
ZipEntrySpec link_spec(std::string name, std::string target) {
    return {std::move(name), std::move(target), ZipMethod::stored, symlink_mode};
}

// Masking with 07777 rather than 0777 keeps the setuid, setgid and sticky bits in the answer, so a
// test can see that they were dropped. stat follows links, so a link would report its target's
// mode; if stat fails, the zeroed struct yields 0.
std::uint32_t permissions_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Expected digests come from the content held in memory, so a file written wrongly to disk cannot
// agree with its own wrong digest.
std::string md5_of(const std::string& content) {
    downloader::Md5 md5;
    md5.update(content);
    return md5.finish();
}

// Gives a decoder both kinds of input: numbered lines that compress well (i = 211 gives "sprite 0
// frame 211") around 70000 random bytes that hardly compress. The second copy of the text starts
// more than 70000 bytes after the first.
std::string client_content(std::uint32_t seed) {
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "sprite " + std::to_string(i % 211) + " frame " + std::to_string(i) + "\n";
    return text + test_support::random_bytes(70000, seed) + text;
}

// Shared paths for the tests below. Only the temporary directory exists at the start: install and
// outside are just names, so a test that needs either folder to exist beforehand creates it, and
// one that does not also checks that extraction makes its own destination.
class ExtractZip : public ::testing::Test {
  protected:
    // Has to stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
    test_support::TempDir temp;
    fs::path archive = temp / "client.zip";
    fs::path install = temp / "install";
    fs::path outside = temp / "outside";

    // Walks the whole temporary directory, so it also catches a stray file whose name no test
    // foresaw. Entries below outside pass the walk because some tests create that folder; the
    // explicit check for evil.txt at the end covers it.
    void expect_nothing_outside() {
        for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
            // fs::relative resolves links before comparing, so a link is judged by where it leads:
            // install/out pointing at the outside folder comes back as "outside".
            const auto relative = fs::relative(entry.path(), temp.path()).string();
            EXPECT_TRUE(relative == "client.zip" || relative.starts_with("install") ||
                        relative.starts_with("outside"))
                << relative;
        }
        // Where "../evil.txt" would land if it were taken relative to install.
        EXPECT_FALSE(fs::exists(temp / "evil.txt"));
        EXPECT_FALSE(fs::exists(outside / "evil.txt"));
    }
};

// Packs the same three files with each method and expects identical bytes back. The writers differ
// because no single one is used for all the methods, so each row wraps its writer in a function of
// the same shape.
TEST_F(ExtractZip, EveryMethodDecodesToTheArchivedBytes) {
    const std::string content = client_content(1);
    struct Case {
        const char* method;
        std::function<void(const fs::path&, const std::vector<std::pair<std::string, std::string>>&)> write;
    };
    // The returned function captures the method by value, because it runs in the loop below, long
    // after this call has returned.
    auto with_libzip = [](ZipMethod method) {
        return [method](const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
            std::vector<ZipEntrySpec> specs;
            for (const auto& [name, data] : files) specs.push_back({name, data, method, std::nullopt});
            test_support::write_zip(path, specs);
        };
    };
    // Only the pointer to the method name is captured, which is enough because the rows pass
    // string literals.
    auto with_7z = [](const char* method) {
        return [method](const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
            test_support::write_zip_with_7z(path, files, method);
        };
    };
    // Takes a function that makes one entry and applies it to each file, then writes all the
    // entries as one archive. This lets the lzma and zstd rows share the same wrapper.
    auto with_raw = [](std::function<RawZipEntry(std::string, const std::string&)> make) {
        return [make](const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
            std::vector<RawZipEntry> entries;
            for (const auto& [name, data] : files) entries.push_back(make(name, data));
            test_support::write_raw_zip(path, entries);
        };
    };
    const Case cases[] = {
        {"stored", with_libzip(ZipMethod::stored)},
        {"deflate", with_libzip(ZipMethod::deflate)},
        {"bzip2", with_libzip(ZipMethod::bzip2)},
        {"deflate64", with_7z("Deflate64")},
        {"lzma with end marker", with_7z("LZMA")},
        {"lzma without end marker", with_raw([](std::string name, const std::string& data) {
             // The last argument leaves out the end marker, so the decoder cannot rely on the
             // stream to say where it ends and has to stop at the entry's uncompressed size.
             return test_support::lzma_entry(name, data, false);
         })},
        {"xz", with_7z("XZ")},
        {"zstd", with_raw(test_support::zstd_entry)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A directory for this row alone, removed at the end of the iteration, so a file left by
        // an earlier method cannot make a later one pass.
        test_support::TempDir case_temp;
        const fs::path case_archive = case_temp / "client.zip";
        // Besides the large file, an empty one and a one-byte one: a decoder that expects at least
        // some output, or that loses a short tail, would fail on these.
        c.write(case_archive, {{"client.bin", content}, {"empty.txt", ""}, {"small.txt", "x"}});
        auto result = downloader::extract_zip(case_archive, case_temp / "install");
        ASSERT_TRUE(result) << result.error();
        // Compared inside EXPECT_TRUE so that a mismatch does not print two large binary strings.
        EXPECT_TRUE(test_support::read_file(case_temp / "install" / "client.bin") == content);
        EXPECT_TRUE(fs::exists(case_temp / "install" / "empty.txt"));
        EXPECT_EQ(fs::file_size(case_temp / "install" / "empty.txt"), 0u);
        EXPECT_EQ(test_support::read_file(case_temp / "install" / "small.txt"), "x");
    }
}

// A name that leads out is passed over without failing the extraction, and the entries after it
// are still placed. "a/../../evil.txt" goes one folder down and two up, so it would leave install,
// while "a/../c.txt" comes back to install itself and is kept.
TEST_F(ExtractZip, NamesLeavingTheDestinationAreSkipped) {
    fs::create_directories(outside);
    // The absolute name points into a folder that really exists, so a write there would succeed
    // and be noticed, rather than fail for lack of a parent.
    const std::string absolute_name = (outside / "evil.txt").string();
    test_support::write_zip(archive, {{"../evil.txt", "bad", ZipMethod::stored, {}},
                                      {"a/../../evil.txt", "bad", ZipMethod::stored, {}},
                                      {"..\\evil.txt", "bad", ZipMethod::stored, {}},
                                      {absolute_name, "bad", ZipMethod::stored, {}},
                                      {"C:/evil.txt", "bad", ZipMethod::stored, {}},
                                      {"a/../c.txt", "kept", ZipMethod::stored, {}},
                                      {"./x/./y/z.txt", "deep", ZipMethod::stored, {}},
                                      {"win\\style.txt", "backslash", ZipMethod::stored, {}}});
    auto result = downloader::extract_zip(archive, install);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test_support::read_file(install / "c.txt"), "kept");
    // The folder in front of ".." exists afterwards although the file lands beside it, not in it.
    EXPECT_TRUE(fs::is_directory(install / "a"));
    EXPECT_EQ(test_support::read_file(install / "x/y/z.txt"), "deep");
    // A backslash counts as a separator, which is also why "..\\evil.txt" above is an attempt to
    // leave and not an odd file name.
    EXPECT_EQ(test_support::read_file(install / "win/style.txt"), "backslash");
    EXPECT_FALSE(fs::exists(install / "C:"));
    expect_nothing_outside();
}

// The digests handed back must describe what is finally on disk: regular files written by this
// extraction, with replaced content, folders, links and files already there left out.
TEST_F(ExtractZip, EveryFilePlacedIsRecordedWithTheDigestOfItsBytes) {
    const std::string large = client_content(7);
    // Over a MiB even compressed, one after the other: digested on the second thread, which then starts
    // afresh.
    const std::string huge = test_support::random_bytes(3 << 19, 8);
    // The two sizes are 3 << 19 = 1572864 and 5 << 18 = 1310720 bytes, both over the 1048576 of a
    // MiB, and random bytes do not shrink when deflated.
    const std::string huge_too = test_support::random_bytes(5 << 18, 9);
    test_support::write_file(install / "untouched.txt", "not in the archive");
    // A regular file that the archive's last entry turns into a link, so the extraction has to
    // replace it and must not record a digest for it.
    test_support::write_file(install / "bin/becomes-link", "replaced by a link");
    test_support::write_zip(archive,
                            {{"bin/app", large, ZipMethod::deflate, {}},
                             {"data/huge", huge, ZipMethod::stored, {}},
                             {"data/huge-too", huge_too, ZipMethod::deflate, {}},
                             {"bin/twice", "first", ZipMethod::stored, {}},
                             {"bin\\twice", "second and last", ZipMethod::deflate, {}},  // the same path
                             {"empty", "", ZipMethod::stored, {}},
                             {"bin/", "", ZipMethod::stored, {}},
                             link_spec("bin/becomes-link", "app")});
    downloader::KnownDigests written;
    // The empty limits restrict nothing here, so all the entries are placed; the last argument is
    // filled during the extraction.
    auto result = downloader::extract_zip(archive, install, {}, &written);
    ASSERT_TRUE(result) << result.error();

    // Eight entries leave five records: the two spellings of bin/twice share one path and the
    // later content wins, and neither the folder "bin/" nor the link counts.
    const std::vector<std::pair<std::string, std::string>> placed = {{"bin/app", large},
                                                                     {"data/huge", huge},
                                                                     {"data/huge-too", huge_too},
                                                                     {"bin/twice", "second and last"},
                                                                     {"empty", ""}};
    // The loop below only proves that the expected records are there; comparing the count shows
    // that there are no others.
    EXPECT_EQ(written.size(), placed.size());
    for (const auto& [path, content] : placed) {
        // Digests are looked up by file status, not by path. lstat describes the name itself, so a
        // link in place of an expected file would not be followed to some other file's record.
        struct stat found {};
        ASSERT_EQ(::lstat((install / path).c_str(), &found), 0) << path;
        EXPECT_EQ(written.digest_of(found), md5_of(content)) << path;
    }
    struct stat untouched {};
    ASSERT_EQ(::lstat((install / "untouched.txt").c_str(), &untouched), 0);
    EXPECT_EQ(written.digest_of(untouched), std::nullopt);
}

// A destination the extraction makes itself has its files created under their own names; a name an earlier
// entry took is replaced as anywhere else. Files listed in the manifest are read into buffers of their
// listed size, so sizes around that buffer and the digest queue's piece matter.
TEST_F(ExtractZip, AFreshDestinationGetsWhatAnExistingOneGets) {
    // Taken from the queue's own constant so that the files of one byte less, exactly one piece
    // and one byte more keep straddling the boundary if the piece size changes.
    const std::size_t piece = downloader::FileDigestQueue::kPieceSize;
    const std::vector<std::pair<std::string, std::string>> placed = {
        {"bin/app", client_content(3)},
        {"bin/twice", "second and last"},
        {"data/one-byte", "x"},
        {"data/piece", test_support::random_bytes(piece, 4)},
        {"data/piece-and-one", test_support::random_bytes(piece + 1, 5)},
        {"data/under-a-piece", test_support::random_bytes(piece - 1, 6)},
        {"empty", ""}};
    // "\\" is the same path as "/", the fixture writer's way to give a name twice.
    std::vector<ZipEntrySpec> entries = {{"bin\\twice", "first", ZipMethod::stored, {}},
                                         {"bin/becomes-link", "a file first", ZipMethod::deflate, {}},
                                         link_spec("bin\\becomes-link", "app")};  // the same path
    downloader::FileMap listed;
    for (const auto& [path, content] : placed) {
        entries.push_back({path, content, path == "data/piece" ? ZipMethod::stored : ZipMethod::deflate, {}});
        // Listed with its true length, so the limit for the path equals the content exactly and
        // the last byte must still be accepted.
        listed[path] = {content.size(), md5_of(content), {}};
    }
    entries.push_back({"unlisted", "not in the manifest", ZipMethod::deflate, {}});
    test_support::write_zip(archive, entries);
    const auto limits = downloader::limits_for(listed);

    // Both rounds use the same archive and limits and must pass the same checks; the only
    // difference is whether install exists when the extraction starts.
    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "fresh destination" : "existing destination");
        fs::remove_all(install);
        if (!fresh) fs::create_directories(install);
        downloader::KnownDigests written;
        auto result = downloader::extract_zip(archive, install, limits, &written);
        ASSERT_TRUE(result) << result.error();

        // Seven files are expected. The earlier content of bin/twice, the link and the unlisted
        // file must not add records of their own.
        EXPECT_EQ(written.size(), placed.size());
        for (const auto& [path, content] : placed) {
            EXPECT_EQ(test_support::read_file(install / path), content) << path;
            struct stat found {};
            ASSERT_EQ(::lstat((install / path).c_str(), &found), 0) << path;
            EXPECT_EQ(written.digest_of(found), md5_of(content)) << path;
        }
        // The link is made although the manifest does not list it, whereas the unlisted regular
        // file is skipped.
        EXPECT_EQ(fs::read_symlink(install / "bin/becomes-link"), "app");
        EXPECT_FALSE(fs::exists(install / "unlisted"));
        std::size_t names = 0;
        for (const auto& entry : fs::recursive_directory_iterator(install)) {
            // No name with this prefix may remain in the destination, whichever way the files were
            // created.
            EXPECT_FALSE(entry.path().filename().string().starts_with(".qv-")) << entry.path();
            names += entry.is_directory() ? 0 : 1;
        }
        // Everything that is not a folder is counted: the seven listed files plus the one link
        // make eight, so any leftover name would show.
        EXPECT_EQ(names, placed.size() + 1);
    }
}

// A file that fails half way is not left under its name in a fresh destination either.
TEST_F(ExtractZip, AFileThatFailsIsRemovedFromAFreshDestination) {
    const std::string content = client_content(5);
    test_support::write_zip(archive, {{"first.txt", "one", ZipMethod::deflate, {}},
                                      {"data/large.bin", content, ZipMethod::deflate, {}},
                                      {"last.txt", "last", ZipMethod::stored, {}}});
    downloader::FileMap listed;
    listed["first.txt"] = {3, md5_of("one"), {}};
    // One byte less than the real content, so the entry exceeds its limit only at the very end,
    // after data could already have been written.
    listed["data/large.bin"] = {content.size() - 1, md5_of(content), {}};
    listed["last.txt"] = {4, md5_of("last"), {}};
    const auto limits = downloader::limits_for(listed);
    downloader::KnownDigests written;
    auto result = downloader::extract_zip(archive, install, limits, &written);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Archive entry too large: ")) << result.error();
    EXPECT_EQ(test_support::read_file(install / "first.txt"), "one");
    // The folder made for the failed file stays, but nothing is left inside it, under the file's
    // own name or any other.
    EXPECT_TRUE(fs::is_empty(install / "data"));
    EXPECT_FALSE(fs::exists(install / "last.txt"));
    // The only record is first.txt, which was finished before the failure; the failed file has
    // none.
    EXPECT_EQ(written.size(), 1u);
}

// Mirrors the layout of a macOS framework, where links point at other links. The order of entries
// matters: Versions/Current must exist before Info.txt is written through it, and that file
// therefore lands in Versions/A.
TEST_F(ExtractZip, LinkInsideIsCreatedAsWrittenAndReplacesAFile) {
    const fs::path framework = install / "Orvik.app/Contents/Frameworks/X.framework";
    test_support::write_file(framework / "X", "old regular file");
    test_support::write_zip(
        archive,
        {{"Orvik.app/Contents/Frameworks/X.framework/Versions/A/X", "binary", ZipMethod::deflate, 0100755},
         link_spec("Orvik.app/Contents/Frameworks/X.framework/Versions/Current", "A"),
         link_spec("Orvik.app/Contents/Frameworks/X.framework/X", "Versions/Current/X"),
         // Written through the link created just before.
         {"Orvik.app/Contents/Frameworks/X.framework/Versions/Current/Info.txt",
          "info",
          ZipMethod::stored,
          {}}});
    auto result = downloader::extract_zip(archive, install);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(fs::is_symlink(framework / "X"));
    // The target is kept as the archive gives it, relative and unresolved, so the tree still works
    // after being moved.
    EXPECT_EQ(fs::read_symlink(framework / "X"), "Versions/Current/X");
    EXPECT_EQ(fs::read_symlink(framework / "Versions/Current"), "A");
    // Reading X follows two links, first to Versions/Current/X and then through Current to A, and
    // ends at the file the first entry wrote.
    EXPECT_EQ(test_support::read_file(framework / "X"), "binary");
    EXPECT_EQ(test_support::read_file(framework / "Versions/A/Info.txt"), "info");
}

// Entries of one folder share its resolution and open handle; an entry that changes where the path leads (a
// link retargeted, or replaced by a file) is seen by the entries after it.
TEST_F(ExtractZip, EntriesAfterALinkChangeFollowTheNewPath) {
    // The change is the middle entry of three; the entries before and after it use the same folder
    // name, "current".
    struct Case {
        const char* name;
        ZipEntrySpec change;
        const char* second_lands_in;  // nothing when the second entry cannot be placed
    };
    const Case cases[] = {
        {"link retargeted", link_spec("current", "two"), "two/second.txt"},
        {"link replaced by a file", {"current", "plain file", ZipMethod::stored, {}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again with current leading to one, since the previous case changed or
        // replaced that link.
        fs::remove_all(install);
        fs::create_directories(install / "one");
        fs::create_directories(install / "two");
        fs::create_directory_symlink("one", install / "current");
        test_support::write_zip(archive, {{"current/first.txt", "first", ZipMethod::stored, {}},
                                          c.change,
                                          {"current/second.txt", "second", ZipMethod::stored, {}}});

        // The result is not checked at once, because the next two expectations hold whether the
        // extraction succeeds or fails.
        auto result = downloader::extract_zip(archive, install);

        EXPECT_EQ(test_support::read_file(install / "one/first.txt"), "first");
        // A folder handle kept from the first entry and used again after the change would put the
        // second file here.
        EXPECT_FALSE(fs::exists(install / "one/second.txt"));
        if (c.second_lands_in != nullptr) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(test_support::read_file(install / c.second_lands_in), "second");
        } else {
            // current is now a regular file, so it cannot serve as a parent folder and the
            // extraction has to report that.
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with("Failed to create parent dir: ")) << result.error();
        }
    }
}

// Links are judged by where they lead from their own folder: a/b/sneaky climbs from a/b to a, to
// install, then out to the outside folder. "here/../evil.txt" looks harmless as text, but here is
// install itself, so ".." goes to its parent.
TEST_F(ExtractZip, LinksAndEntriesLeadingOutsideAreSkipped) {
    fs::create_directories(outside);
    fs::create_directories(install);
    // Links already in the destination that point outside it.
    fs::create_directory_symlink(outside, install / "out");
    fs::create_symlink(outside / "evil.txt", install / "evil.txt");
    test_support::write_zip(archive, {link_spec("etc", "/etc"),
                                      link_spec("up", "../../../etc"),
                                      link_spec("top", ".."),
                                      link_spec("a/b/sneaky", "../../../outside"),
                                      link_spec("here", "."),
                                      {"here/../evil.txt", "bad", ZipMethod::stored, {}},
                                      {"out/evil.txt", "bad", ZipMethod::stored, {}},
                                      {"evil.txt", "bad", ZipMethod::stored, {}},
                                      link_spec("inside", "a/b"),
                                      {"inside/ok.txt", "ok", ZipMethod::stored, {}}});
    auto result = downloader::extract_zip(archive, install);
    ASSERT_TRUE(result) << result.error();
    // symlink_status looks at the link itself. Plain exists would follow it and also answer false
    // for a link that was created but points at nothing.
    for (const char* skipped : {"etc", "up", "top", "a/b/sneaky"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(install / skipped))) << skipped;
    }
    // A link to its own folder stays inside the destination and is therefore allowed.
    EXPECT_EQ(fs::read_symlink(install / "here"), ".");
    EXPECT_EQ(test_support::read_file(install / "a/b/ok.txt"), "ok");
    // Covers the two links that were already there: neither "out/evil.txt" nor "evil.txt" may
    // write through them.
    EXPECT_TRUE(fs::is_empty(outside));
    expect_nothing_outside();
}

TEST_F(ExtractZip, ModesComeFromTheExternalAttributes) {
    // The umask can only be read by setting it, so it is set to 0 and put back straight away,
    // before any file is created.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Builds a small stored entry with the host system and raw attributes set by hand. The host
    // decides how the attributes are read: a Unix mode sits in the upper 16 bits, DOS flags in the
    // low byte.
    auto with_attributes = [](std::string name, std::uint8_t host, std::uint32_t attributes) {
        RawZipEntry entry = test_support::stored_entry(std::move(name), "data");
        entry.host = host;
        entry.external_attributes = attributes;
        return entry;
    };
    struct Case {
        RawZipEntry entry;
        // Expected mode on disk. For example 0104750 loses setuid and becomes 0750, 0101666 loses
        // sticky and the write bits of group and others and becomes 0644, and 0100000 gains owner
        // read and becomes 0400. Without usable attributes the umask applies: 022 gives 0644.
        std::uint32_t permissions;
    };
    // Only the bits a game file needs: setuid, setgid, sticky and group/other write are dropped, the owner
    // can always read.
    const Case cases[] = {
        {with_attributes("unix-exec", 3, 0100755u << 16), 0755},
        {with_attributes("unix-setuid", 3, 0104750u << 16), 0750},
        {with_attributes("unix-everything", 3, 0106777u << 16), 0755},
        {with_attributes("unix-sticky-world-writable", 3, 0101666u << 16), 0644},
        {with_attributes("unix-group-writable", 3, 0100660u << 16), 0640},
        {with_attributes("unix-read-only", 3, 0100444u << 16), 0444},
        {with_attributes("unix-no-bits", 3, 0100000u << 16), 0400},
        {with_attributes("dos-read-only", 0, 0x21), 0444},
        {with_attributes("dos-normal", 0, 0x20), 0644},
        {with_attributes("no-attributes", 3, 0), 0666 & ~mask},
        {with_attributes("other-host", 10, 0100700u << 16), 0666 & ~mask},
    };
    std::vector<RawZipEntry> entries;
    for (const auto& c : cases) entries.push_back(c.entry);
    test_support::write_raw_zip(archive, entries);
    auto result = downloader::extract_zip(archive, install);
    ASSERT_TRUE(result) << result.error();
    for (const auto& c : cases) {
        EXPECT_EQ(permissions_of(install / c.entry.name), c.permissions) << c.entry.name;
    }
}

TEST_F(ExtractZip, FoldersAreCreatedAndOtherFilesLeftAlone) {
    test_support::write_file(install / "keep.txt", "player file");
    // Longer than the new content on purpose: overwriting without cutting the file would leave
    // "new content that is longer" behind.
    test_support::write_file(install / "data/things.dat", "old content that is longer");
    test_support::write_zip(archive, {{"empty/", "", ZipMethod::stored, 040755},
                                      {"data/things.dat", "new", ZipMethod::deflate, {}},
                                      {"x/y/z.txt", "z", ZipMethod::deflate, {}}});
    auto result = downloader::extract_zip(archive, install);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::is_directory(install / "empty"));
    EXPECT_TRUE(fs::is_empty(install / "empty"));
    EXPECT_EQ(test_support::read_file(install / "data/things.dat"), "new");
    EXPECT_EQ(test_support::read_file(install / "x/y/z.txt"), "z");
    EXPECT_EQ(test_support::read_file(install / "keep.txt"), "player file");
}

// Given a manifest, only the regular files it lists are unpacked, each by the path it lands at; links and
// folders are made whatever it lists, and the listed size still bounds an entry that reaches its path by
// "..".
TEST_F(ExtractZip, AManifestLetsOnlyItsFilesBeUnpacked) {
    // The sizes are the exact lengths of "client" and "c", so the second archive further down
    // exceeds the limit for data/c.txt.
    const downloader::FileMap listed{{"orvik", {6, md5_of("client")}}, {"data/c.txt", {1, md5_of("c")}}};
    test_support::write_zip(archive, {{"orvik", "client", ZipMethod::deflate, 0100755},
                                      {"notes/readme.txt", "not listed", ZipMethod::deflate, {}},
                                      {"data/hdmap/world.otbm", "the map's", ZipMethod::deflate, {}},
                                      {"data/x/../c.txt", "c", ZipMethod::deflate, {}},
                                      {"logs/", "", ZipMethod::stored, 040755},
                                      link_spec("current", "data")});
    auto result = downloader::extract_zip(archive, install, downloader::limits_for(listed));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test_support::read_file(install / "orvik"), "client");
    EXPECT_EQ(test_support::read_file(install / "data/c.txt"), "c");
    // Not even the folder of an unlisted file is made, so skipping happens before its parents are
    // created.
    EXPECT_FALSE(fs::exists(install / "notes"));
    EXPECT_FALSE(fs::exists(install / "data/hdmap"));
    EXPECT_TRUE(fs::is_directory(install / "logs"));
    EXPECT_EQ(fs::read_symlink(install / "current"), "data");

    // Sixteen bytes for a path listed with one. The entry is measured against data/c.txt, where it
    // lands, not against its name as written.
    test_support::write_zip(archive, {{"data/x/../c.txt", "more than listed", ZipMethod::deflate, {}}});
    auto too_long = downloader::extract_zip(archive, install, downloader::limits_for(listed));
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().starts_with("Archive entry too large: ")) << too_long.error();
    // The failed replacement leaves the earlier file as it was, neither emptied nor partly
    // overwritten.
    EXPECT_EQ(test_support::read_file(install / "data/c.txt"), "c");
}

// The bad entry is the third of four: the two before it must be in place, and the one after it
// must not be reached. The error's prefix tells at which stage the extraction stopped.
TEST_F(ExtractZip, FailuresStopAtTheFirstBadEntry) {
    // The folder that the "folder in the way" and "link over a folder" cases run into.
    fs::create_directories(install / "data");
    // Flips bits in eight bytes starting a third of the way in; for 90 bytes of data these are
    // positions 30 to 37. Headers, size and checksum stay as they were. The data must be long
    // enough to hold those eight bytes.
    auto damaged = [](RawZipEntry entry) {
        for (std::size_t i = entry.data.size() / 3; i < entry.data.size() / 3 + 8; ++i) entry.data[i] ^= 0x5A;
        return entry;
    };
    // The data still decodes perfectly, so only comparing the checksum can reveal the fault.
    auto wrong_crc = [](RawZipEntry entry) {
        entry.crc ^= 1;
        return entry;
    };
    // Declares one byte more than the data decodes to, so the extraction must notice output that
    // ends early.
    auto wrong_size = [](RawZipEntry entry) {
        entry.size += 1;
        return entry;
    };
    // Sets only the encryption flag; the data is not encrypted, so the refusal must come from the
    // flag.
    auto encrypted = [](RawZipEntry entry) {
        entry.flags |= 1;
        return entry;
    };
    // Changes only the declared method and leaves the data stored, so the number itself has to be
    // rejected.
    auto method = [](RawZipEntry entry, std::uint16_t id) {
        entry.method = id;
        return entry;
    };
    const std::string content = client_content(2);
    struct Case {
        const char* name;
        RawZipEntry third;
        const char* prefix;
    };
    const Case cases[] = {
        {"damaged deflate", damaged(test_support::deflate_entry("third.bin", content)),
         "Failed to extract file: "},
        {"damaged zstd", damaged(test_support::zstd_entry("third.bin", content)), "Failed to extract file: "},
        {"damaged lzma", damaged(test_support::lzma_entry("third.bin", content, true)),
         "Failed to extract file: "},
        {"stored crc", wrong_crc(test_support::stored_entry("third.bin", content)),
         "Failed to extract file: "},
        {"zstd crc", wrong_crc(test_support::zstd_entry("third.bin", content)), "Failed to extract file: "},
        {"zstd size", wrong_size(test_support::zstd_entry("third.bin", content)), "Failed to extract file: "},
        {"encrypted", encrypted(test_support::stored_entry("third.bin", content)), "Zip entry error: "},
        {"encrypted zstd", encrypted(test_support::zstd_entry("third.bin", content)), "Zip entry error: "},
        {"unknown method", method(test_support::stored_entry("third.bin", content), 97), "Zip entry error: "},
        {"folder in the way", test_support::stored_entry("data", content), "Failed to create file: "},
        {"file in the way", test_support::stored_entry("first.txt/inner.txt", content),
         "Failed to create parent dir: "},
        {"file in the way of a folder", test_support::stored_entry("second.txt/", ""),
         "Failed to create dir: "},
        {"link target not UTF-8",
         [] {
             // The bytes 0xff and 0xfe cannot occur in UTF-8, so this target cannot be valid text.
             RawZipEntry link = test_support::stored_entry("link", "\xff\xfe");
             link.external_attributes = symlink_mode << 16;
             return link;
         }(),
         "Failed to read symlink target: "},
        {"link over a folder",
         [] {
             RawZipEntry link = test_support::stored_entry("data", "first.txt");
             link.external_attributes = symlink_mode << 16;
             return link;
         }(),
         "Failed to create symlink: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files of the previous case must go, or the checks below could pass or fail because
        // of leftovers. Removing a file that is not there is no error. The folder data stays for
        // the cases that need it.
        fs::remove(install / "first.txt");
        fs::remove(install / "second.txt");
        fs::remove(install / "fourth.txt");
        test_support::write_raw_zip(archive, {test_support::deflate_entry("first.txt", "one"),
                                              test_support::zstd_entry("second.txt", "two"), c.third,
                                              test_support::stored_entry("fourth.txt", "four")});
        auto result = downloader::extract_zip(archive, install);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
        // The message must say something after the prefix, not just name the stage.
        EXPECT_GT(result.error().size(), std::string(c.prefix).size());
        EXPECT_EQ(test_support::read_file(install / "first.txt"), "one");
        EXPECT_EQ(test_support::read_file(install / "second.txt"), "two");
        EXPECT_FALSE(fs::exists(install / "fourth.txt"));
    }
}

TEST_F(ExtractZip, ArchivesThatCannotBeReadWriteNothing) {
    test_support::write_file(temp / "not-a-zip.zip", std::string(5000, 'n'));
    test_support::write_raw_zip(temp / "empty.zip", {});
    struct Case {
        fs::path archive;
        const char* prefix;
    };
    // A null prefix means success is expected: an archive without entries is valid and simply
    // gives nothing to unpack.
    const Case cases[] = {
        {temp / "missing.zip", "Failed to open zip: "},
        {temp / "not-a-zip.zip", "Invalid zip archive: "},
        {temp / "empty.zip", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive.filename().string());
        auto result = downloader::extract_zip(c.archive, install);
        if (c.prefix == nullptr) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
        }
        // Holds for the empty archive too, so the destination is not created before there is
        // something to put in it.
        EXPECT_FALSE(fs::exists(install));
    }
}

// Without the flag each byte is one CP437 character: 0x81 is u with diaeresis, and the pair 0xC3
// 0xBC becomes two box-drawing characters although it would also be valid UTF-8. With the flag the
// same pair is the single letter.
TEST_F(ExtractZip, NamesAreCp437UnlessFlaggedUtf8) {
    RawZipEntry cp437 = test_support::stored_entry("a\x81.txt", "1");
    RawZipEntry flagged = test_support::stored_entry("b\xC3\xBC.txt", "2");
    // Bit 11 of the general purpose flags declares the name to be UTF-8.
    flagged.flags = 0x0800;
    RawZipEntry unflagged = test_support::stored_entry("c\xC3\xBC.txt", "3");
    test_support::write_raw_zip(archive, {cp437, flagged, unflagged});
    auto result = downloader::extract_zip(archive, install);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test_support::read_file(install / "a\u00fc.txt"), "1");
    EXPECT_EQ(test_support::read_file(install / "b\u00fc.txt"), "2");
    EXPECT_EQ(test_support::read_file(install / "c\u251c\u255d.txt"), "3");
}

// One file, 65535 skipped entries and one more file make 65537, beyond what the 16-bit count of an
// ordinary end record can hold.
TEST_F(ExtractZip, Zip64ArchiveWithMoreThan65535Entries) {
    std::vector<ZipEntrySpec> entries;
    entries.push_back({"first.txt", "first", ZipMethod::stored, {}});
    // Unsafe names are skipped without touching the disk, which keeps this quick.
    for (int i = 0; i < 65535; ++i)
        entries.push_back({"../skipped/" + std::to_string(i), "", ZipMethod::stored, {}});
    entries.push_back({"last.txt", "last", ZipMethod::deflate, {}});
    test_support::write_zip(archive, entries);
    // Makes sure the writer really produced a ZIP64 archive; otherwise the test would pass without
    // trying that format.
    ASSERT_NE(test_support::read_file(archive).find("PK\x06\x06"), std::string::npos);  // ZIP64 end record
    auto result = downloader::extract_zip(archive, install);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test_support::read_file(install / "first.txt"), "first");
    // The last entry shows that the full count was used: 65537 cut to 16 bits is 1, which would
    // end the extraction after first.txt.
    EXPECT_EQ(test_support::read_file(install / "last.txt"), "last");
    EXPECT_FALSE(fs::exists(temp / "skipped"));
}

// Covers the three ways a task can end: success, an error returned by the extraction, which keeps
// its own text, and an exception, which must come back as an error instead of reaching the caller.
TEST_F(ExtractZip, ArchiveExtractionRunsOnItsOwnThread) {
    test_support::write_zip(archive, {{"a.txt", "a", ZipMethod::deflate, {}}});
    auto done = downloader::extract_archive(archive, install);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test_support::read_file(install / "a.txt"), "a");

    auto missing = downloader::extract_archive(temp / "missing.zip", install);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to open zip: ")) << missing.error();

    // The exception's message is appended to a fixed prefix, so the reason stays visible in the
    // returned error.
    auto thrown =
        downloader::run_extraction_task([]() -> runtime::Status { throw std::runtime_error("job died"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "Extraction task failed: job died");
}

}  // namespace
