// Whether the modes a chunk index states leave the archive's directory with no mode change for the files an
// update keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

#include "downloader/chunking/chunk_index.h"
#include "downloader/files/folder_handle.h"
#include "downloader/update/mode_changes.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace downloader;

// Passed for the covered entry, the common mode and the exceptions alike, so no case differs by
// host.
constexpr std::uint8_t unix_host = 3;

std::uint32_t unix_attributes(unsigned mode) {
    // The high 16 bits carry the mode together with the regular-file type bit, so 0644 becomes
    // octal 0100644 and then 0x81A40000.
    return (0100000u | mode) << 16;
}

// A pack the index covers, a common data file and an executable listed as another mode.
ChunkIndex sample_index() {
    ChunkIndex index;
    index.entries.push_back({"data/pack.bin", 3, 0, 3, {}, unix_host, unix_attributes(0644)});
    // data/a.txt is neither an entry nor an exception, so the common 0644 is the only mode stated
    // for it.
    index.directory = IndexedDirectory{100, 0, IndexedModes{unix_host, unix_attributes(0644), {}}};
    index.directory->modes->exceptions.push_back({"orvik", unix_host, unix_attributes(0755)});
    return index;
}

TEST(IndexedModes, TheInstalledModesAreComparedWithWhatTheIndexStates) {
    struct Case {
        const char* label;
        std::function<void(ChunkIndex&)> change;
        // Paths the update writes anew. The same changed entry for data/pack.bin fails with an
        // empty set and is accepted once its path stands here.
        std::set<std::string> rewritten;
        bool current;
    };
    const Case cases[] = {
        {"every mode as installed", [](ChunkIndex&) {}, {}, true},
        {"no modes stated", [](ChunkIndex& i) { i.directory->modes.reset(); }, {}, false},
        {"an earlier index", [](ChunkIndex& i) { i.directory.reset(); }, {}, false},
        {"the executable's mode changed",
         [](ChunkIndex& i) { i.directory->modes->exceptions[0].external_attributes = unix_attributes(0644); },
         {},
         false},
        {"the common mode changed",
         [](ChunkIndex& i) { i.directory->modes->external_attributes = unix_attributes(0600); },
         {},
         false},
        {"a covered file's mode changed",
         [](ChunkIndex& i) { i.entries[0].external_attributes = unix_attributes(0755); },
         {},
         false},
        {"a rewritten file's mode changed",
         [](ChunkIndex& i) { i.entries[0].external_attributes = unix_attributes(0755); },
         {"data/pack.bin"},
         true},
        {"an exception naming a covered file's path otherwise",
         [](ChunkIndex& i) {
             // The stated 0644 agrees with the disk, yet the answer must be false: a covered file
             // takes its mode from its own entry, and an exception may not name it again under
             // another spelling.
             i.directory->modes->exceptions.push_back({"data\\pack.bin", unix_host, unix_attributes(0644)});
         },
         {},
         false},
        {"a listed file missing from the install is left to the check after the update",
         [](ChunkIndex& i) {
             i.directory->modes->exceptions.push_back({"gone.txt", unix_host, unix_attributes(0755)});
         },
         {},
         true},
    };
    test_support::TempDir tmp;
    test_support::write_file(tmp / "data/pack.bin", "abc");
    test_support::write_file(tmp / "data/a.txt", "a");
    test_support::write_file(tmp / "orvik", "run");
    ::chmod((tmp / "data/pack.bin").c_str(), 0644);
    ::chmod((tmp / "data/a.txt").c_str(), 0644);
    ::chmod((tmp / "orvik").c_str(), 0755);
    // gone.txt is listed but never written, which lets the last case state a mode for a file that
    // cannot be examined.
    FileMap listed;
    for (const char* path : {"data/pack.bin", "data/a.txt", "orvik", "gone.txt"}) listed[path] = {};
    const auto install = FolderHandle::open(tmp.path());
    ASSERT_TRUE(install);
    for (const auto& c : cases) {
        // A fresh index for each case keeps one change from reaching the next; the folder is
        // shared because no case touches it.
        ChunkIndex index = sample_index();
        c.change(index);
        EXPECT_EQ(indexed_modes_current(index, listed, c.rewritten, *install), c.current) << c.label;
    }
}

}  // namespace
