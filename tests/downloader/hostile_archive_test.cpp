// Archives made to break out of the install folder or to outgrow what the manifest allows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "downloader/archive/escaping_links.h"
#include "downloader/archive/extract_zip.h"
#include "downloader/archive/zip_directory.h"
#include "downloader/files/folder_handle.h"
#include "temp_dir.h"
#include "tree_snapshot.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::RawZipEntry;

// Zip external attributes carry the Unix mode in their upper 16 bits, hence the shift. Octal
// 0120777 is a symbolic link with mode 777, and 0100644 is a regular file with mode 644.
constexpr std::uint32_t link_attributes = 0120777u << 16;
constexpr std::uint32_t file_attributes = 0100644u << 16;

// A zip archive stores a symbolic link as an entry whose data is the target path, so the target
// goes in as content and the mode bits mark it as a link. Taking a std::string keeps a NUL byte
// inside the target.
RawZipEntry link_entry(std::string name, const std::string& target) {
    RawZipEntry entry = test_support::stored_entry(std::move(name), target);
    entry.external_attributes = link_attributes;
    return entry;
}

RawZipEntry file_entry(std::string name, const std::string& content) {
    RawZipEntry entry = test_support::deflate_entry(std::move(name), content);
    entry.external_attributes = file_attributes;
    return entry;
}

// Bit 11 of the zip flags declares the entry name to be UTF-8; without it the name counts as
// CP437. The assignment replaces whatever flags the entry had.
RawZipEntry utf8_flagged(RawZipEntry entry) {
    entry.flags = 0x0800;
    return entry;
}

// The caller must ensure that four bytes exist from `at` on. Copying with memcpy allows unaligned
// offsets, and the value comes out in the host's byte order.
std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Points the central record of entry `index` at the local header of entry `shared`: both entries then read
// the same compressed bytes, the way a bomb multiplies one stream.
void share_data(const fs::path& archive, std::size_t index, std::size_t shared) {
    std::string bytes = test_support::read_file(archive);
    std::vector<std::size_t> records;
    // Central records vary in length, so each offset is tried for the signature. The fixed part of
    // a record is 46 bytes, and the bound keeps the four bytes at offset 42 inside the buffer.
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
        if (read_u32(bytes, at) == 0x02014b50) records.push_back(at);
    }
    // Both indexes count from zero in directory order. A failed assertion returns from this helper
    // only, leaving the archive as it was.
    ASSERT_GT(records.size(), std::max(index, shared));
    // Offset 42 of a central record holds the position of its local header. With index 1 and
    // shared 0, the second entry keeps its own name but now points at the first entry's header.
    std::memcpy(bytes.data() + records[index] + 42, bytes.data() + records[shared] + 42, 4);
    test_support::write_file(archive, bytes);
}

// `temp` must stay the first member, because the initializers of the three paths below use it.
class HostileArchive : public ::testing::Test {
  protected:
    test_support::TempDir temp;
    fs::path archive = temp / "client.zip";
    fs::path install = temp / "install";
    fs::path outside = temp / "outside";

    // These files lie beside the install folder, so the snapshots taken around an extraction have
    // content there that could change.
    void SetUp() override {
        test_support::write_file(outside / "authorized_keys", "ssh-ed25519 AAAA player");
        test_support::write_file(temp / "neighbour.txt", "not the launcher's");
    }
};

TEST_F(HostileArchive, EntriesNeverReachOutsideTheInstallFolder) {
    // The explicit lengths, 12 and 13, count the embedded NUL. Without them the string would end
    // at "nul" and the cases would test an ordinary name.
    const std::string nul_name_utf8("nul\0utf8.txt", 12);
    const std::string nul_name_cp437("nul\0cp437.txt", 13);
    struct Case {
        std::string label;
        std::vector<RawZipEntry> entries;
        // Links planted below the install folder before the archive is unpacked (left by an earlier run).
        std::vector<std::pair<std::string, std::string>> planted_links;
        std::vector<std::string> absent;   // paths below the install folder that must not exist afterwards
        std::vector<std::string> present;  // paths below it that must exist (links not followed)
    };
    // In the first case no link is enough by itself. Read as text, p/q/L leads to p/outside, which
    // is inside. But p/q/x points at the install root, so the two ".." that follow it climb above
    // that root. Therefore L must be missing while x, which only reaches the root, stays.
    const Case cases[] = {
        {"links that combine to lead out",
         {link_entry("data/hdmap", "../p/q/L"), link_entry("p/q/L", "x/../../outside"),
          link_entry("p/q/x", "../.."), file_entry("data/hdmap/authorized_keys", "attacker")},
         {},
         {"p/q/L"},
         {"p/q/x"}},
        {"link target with a NUL byte", {link_entry("l", std::string("..\0/inside", 10))}, {}, {"l"}, {}},
        {"entry name with a NUL byte, UTF-8 flag",
         {utf8_flagged(file_entry(nul_name_utf8, "x")), file_entry("ok.txt", "ok")},
         {},
         {"nul utf8.txt", "nul"},
         {"ok.txt"}},
        {"entry name with a NUL byte, CP437",
         {file_entry(nul_name_cp437, "x"), file_entry("ok.txt", "ok")},
         {},
         {"nul cp437.txt", "nul"},
         {"ok.txt"}},
        {"a link left by an earlier run leads out",
         {file_entry("data/evil.txt", "attacker"), file_entry("ok.txt", "ok")},
         {{"data", "../outside"}},
         {"data"},
         {"ok.txt"}},
        {"absolute link target", {link_entry("abs", outside.string())}, {}, {"abs"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(install);
        fs::create_directories(install);
        // A relative target counts from the link's own folder, so "../outside" planted as
        // install/data leads to the fixture's outside folder. The install folder has to exist by
        // now.
        for (const auto& [name, target] : c.planted_links) fs::create_symlink(target, install / name);
        test_support::write_raw_zip(archive, c.entries);
        // The snapshot follows the writing of the archive, which lies in the same tree and would
        // otherwise show up as a change.
        const auto before = test_support::snapshot_tree(temp.path(), install);

        auto result = downloader::extract_zip(archive, install);
        // A refused entry is skipped and does not fail the extraction, which is why ok.txt is
        // expected next to refused names.
        EXPECT_TRUE(result) << result.error();
        EXPECT_EQ(test_support::snapshot_tree(temp.path(), install), before);
        // symlink_status looks at the link itself. A check that follows links would call a
        // dangling link missing and let a wrongly kept one pass.
        for (const auto& name : c.absent)
            EXPECT_FALSE(fs::symlink_status(install / name).type() != fs::file_type::not_found) << name;
        for (const auto& name : c.present)
            EXPECT_TRUE(fs::symlink_status(install / name).type() != fs::file_type::not_found) << name;
    }
}

// A first install unpacks into "temp/<archive>.unpacking" while the archive arrives and then renames that
// folder over the install folder. A link is judged by where it will live: leaving the tree and coming back in
// by the folder's name or absolute path counts as leaving, whichever way the archive is unpacked.
TEST_F(HostileArchive, LinksAreJudgedWhereTheyWillLive) {
    // This folder lies one level deeper than the install folder, so the same ".." chain ends in
    // different places before and after the rename. The case targets are counted out for one depth
    // or the other.
    const fs::path unpacking = temp / "temp" / "client.zip.unpacking";
    struct Case {
        std::string label;
        std::vector<RawZipEntry> before;  // entries ahead of the link
        std::string link;
        std::string target;
        bool kept;
    };
    // With data/s pointing to "..", the target "data/s/../install/x" looks like data/install/x but
    // really steps from the root to its parent and comes back by name, so it is refused.
    // "sub/../../x" from data/l ends at x in the root and is kept, although neither sub nor x
    // exists in the archive.
    const Case cases[] = {
        {"back in by the unpacking folder's name", {}, "l", "../client.zip.unpacking/x", false},
        {"back in through the temporary folder", {}, "data/l", "../../../temp/client.zip.unpacking/x", false},
        {"back in by the install folder's name", {}, "data/l", "../../install/x", false},
        {"the root itself by name", {}, "l", "../install", false},
        {"absolute, into the unpacking folder", {}, "l", (unpacking / "x").string(), false},
        {"absolute, into the install folder", {}, "l", (install / "x").string(), false},
        {"out and back in along the way", {}, "data/l", "../data/../../client.zip.unpacking", false},
        {"out through an earlier link, back in by name",
         {link_entry("data/s", "..")},
         "l",
         "data/s/../client.zip.unpacking/x",
         false},
        {"out through an earlier link, back in by the install's name",
         {link_entry("data/s", "..")},
         "l",
         "data/s/../install/x",
         false},
        {"a sibling", {}, "data/l", "../x", true},
        {"down and up again", {}, "data/l", "sub/../../x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The ordinary file comes first and is read back at the end, showing that refusing a link
        // costs no other entry.
        std::vector<RawZipEntry> entries{file_entry("data/keep.txt", "keep")};
        entries.insert(entries.end(), c.before.begin(), c.before.end());
        entries.push_back(link_entry(c.link, c.target));
        test_support::write_raw_zip(archive, entries);
        for (const bool arriving : {false, true}) {
            SCOPED_TRACE(arriving ? "unpacked while arriving, then renamed" : "unpacked into the install");
            fs::remove_all(install);
            fs::remove_all(temp / "temp");
            if (arriving) {
                fs::create_directories(temp / "temp");
                // The descriptor must outlive the extraction, since the callback lends it out on
                // each call. The callback ignores its argument because the whole archive is
                // already on disk.
                downloader::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
                auto directory = downloader::read_zip_directory(fd.get());
                ASSERT_TRUE(directory) << directory.error();
                auto result = downloader::extract_arriving_zip(
                    *directory, [&](std::uint64_t) -> runtime::Result<int> { return fd.get(); }, unpacking);
                ASSERT_TRUE(result) << result.error();
                // The rename needs the install path to be free, which the removal at the start of
                // the round provides. The checks below then see the links at their final place.
                fs::rename(unpacking, install);
            } else {
                auto result = downloader::extract_zip(archive, install);
                ASSERT_TRUE(result) << result.error();
            }
            EXPECT_EQ(fs::is_symlink(install / c.link), c.kept);
            EXPECT_EQ(test_support::read_file(install / "data/keep.txt"), "keep");
            // An empty result means the separate link check agrees with the extraction: it finds
            // nothing left to remove, and a kept link is not reported.
            EXPECT_TRUE(downloader::remove_escaping_links(install).empty());
        }
    }
}

// The last entry is written through the Current link, so its content must turn up under
// Versions/A. Refusing to write through links altogether would break this layout.
TEST_F(HostileArchive, LinksThatStayInsideKeepWorking) {
    test_support::write_raw_zip(
        archive,
        {file_entry("Fw.framework/Versions/A/Fw", "binary"), link_entry("Fw.framework/Versions/Current", "A"),
         link_entry("Fw.framework/Fw", "Versions/Current/Fw"),
         file_entry("Fw.framework/Versions/Current/Resources/info", "plist")});
    auto result = downloader::extract_zip(archive, install);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::is_symlink(install / "Fw.framework/Fw"));
    EXPECT_EQ(test_support::read_file(install / "Fw.framework/Fw"), "binary");
    EXPECT_EQ(test_support::read_file(install / "Fw.framework/Versions/A/Resources/info"), "plist");
    EXPECT_TRUE(downloader::remove_escaping_links(install).empty());
}

TEST_F(HostileArchive, EntriesMayNotOutgrowTheManifest) {
    const std::string big(64 * 1024, 'z');
    downloader::FileMap listed{{"listed.bin", {100, "0123456789abcdef0123456789abcdef"}}};
    struct Case {
        std::string label;
        std::vector<RawZipEntry> entries;
        std::uint64_t unlisted_budget;
        bool share_first_stream;
        std::string error;
    };
    // Each `big` entry unpacks to 65536 bytes. Against a budget of 100000 the first fits and the
    // second brings the total to 131072, so the error names b.bin. The shared-stream case has a
    // budget of 1048576, leaving the overlap as the only reason to refuse.
    const Case cases[] = {
        {"listed entry larger than listed",
         {file_entry("listed.bin", big)},
         1 << 20,
         false,
         "Archive entry too large: " + (install / "listed.bin").string() +
             " holds more than the 100 bytes the manifest lists"},
        {"unlisted entries past the budget",
         {file_entry("a.bin", big), file_entry("b.bin", big)},
         100000,
         false,
         "Archive holds more unlisted data than the manifest's total of 100000 bytes (at " +
             (install / "b.bin").string() + ")"},
        {"entries sharing one stream",
         {file_entry("a.bin", big), file_entry("b.bin", big)},
         1 << 20,
         true,
         "Invalid zip archive: entries `a.bin` and `b.bin` overlap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(install);
        test_support::write_raw_zip(archive, c.entries);
        // The patch needs the finished archive and must come before the snapshot, because it
        // rewrites the file.
        if (c.share_first_stream) share_data(archive, 1, 0);
        const auto before = test_support::snapshot_tree(temp.path(), install);
        auto result = downloader::extract_zip(archive, install, {&listed, c.unlisted_budget});
        // Unlike a refused link or name, a broken size limit or an overlap fails the whole
        // extraction.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(test_support::snapshot_tree(temp.path(), install), before);
        // Nothing half-written is left under the entry's name or a temporary one.
        for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
            // The walk starts at the fixture's root, so it also finds leftovers beside the install
            // folder and works if that folder was never created.
            EXPECT_FALSE(entry.path().filename().string().starts_with(".qv-")) << entry.path();
        }
    }
}

}  // namespace
