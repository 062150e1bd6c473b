// The archives quorvin-publish writes, chunked and with --no-chunked, read by every ZIP reader installed
// here: each unpacks every entry with the published bytes (a link as its target), and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "shell_command.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::shell_quote;
using test_support::write_file;

constexpr std::size_t kMiB = 1024 * 1024;

using test_support::pack_bytes;

// What the client folder holds: path -> content of each regular file, and each link's target.
struct Published {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;
};

// Large files on both sides of the chunking threshold, compressible and not, beside small and empty ones.
Published client_folder(const fs::path& folder) {
    Published published;
    published.files = {
        {"orvik", "#!/bin/sh\nexec true\n"},
        {"empty.cfg", ""},
        {"data/pack.dat", pack_bytes(5 * kMiB + 12'345, 1)},
        {"data/random.bin", test_support::random_bytes(2 * kMiB + 1, 2)},
        {"data/at_threshold.bin", pack_bytes(kMiB, 3)},
        {"data/past_threshold.bin", pack_bytes(kMiB + 1, 4)},
        {"data/text.otml", std::string(3 * kMiB, 'a')},
        {"modules/deep/er/x.lua", "-- module\n"},
    };
    published.links = {{"current", "data"}};
    for (const auto& [path, content] : published.files) write_file(folder / path, content);
    ::chmod((folder / "orvik").c_str(), 0755);
    for (const auto& [path, target] : published.links) fs::create_symlink(target, folder / path);
    return published;
}

struct Reader {
    const char* name;
    // The program that must be installed.
    const char* program;
    // Unpacks archive $1 into folder $2.
    const char* command;
    // True when links come out as files holding their target.
    bool links_as_files = false;
};

// Test names and messages show the reader by its name.
void PrintTo(const Reader& reader, std::ostream* out) {
    *out << reader.name;
}

const Reader kReaders[] = {
    {"bsdtar", "bsdtar", "bsdtar -xf \"$1\" -C \"$2\""},
    {"python_zipfile", "python3",
     "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \"$1\" \"$2\"",
     true},
    {"p7zip", "7z", "7z x -y -o\"$2\" \"$1\" >/dev/null"},
    {"unzip", "unzip", "unzip -q \"$1\" -d \"$2\""},
};

class ZipReaders : public testing::TestWithParam<Reader> {
  protected:
    static void SetUpTestSuite() {
        tmp_ = new test_support::TempDir();
        published_ = new Published(client_folder(tmp_->path() / "client"));
        for (const char* variant : {"plain", "chunked"}) {
            const bool chunked = std::string_view(variant) == "chunked";
            const auto run = test_support::run_shell_command(
                shell_quote(QUORVIN_PUBLISH_PATH) + " client " +
                shell_quote((tmp_->path() / "client").string()) + " " +
                shell_quote((tmp_->path() / variant).string()) + (chunked ? "" : " --no-chunked") + " 2>&1");
            ASSERT_EQ(run.status, 0) << run.out;
        }
    }
    static void TearDownTestSuite() {
        delete published_;
        delete tmp_;
    }

    static test_support::TempDir* tmp_;
    static Published* published_;
};

test_support::TempDir* ZipReaders::tmp_ = nullptr;
Published* ZipReaders::published_ = nullptr;

TEST_P(ZipReaders, EveryEntryComesOutWithThePublishedBytes) {
    const Reader& reader = GetParam();
    if (test_support::run_shell_command(std::string("command -v ") + reader.program + " >/dev/null").status !=
        0)
        GTEST_SKIP() << reader.program << " is not installed: " << reader.name << " not checked";
    // Without chunks in the archive the comparison would say nothing about them.
    EXPECT_TRUE(fs::exists(tmp_->path() / "chunked/client.zip.chunks"));
    EXPECT_NE(read_file(tmp_->path() / "chunked/manifest.json").find("\"chunk_index\""), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp_->path() / "plain/client.zip.chunks"));
    EXPECT_TRUE(fs::exists(tmp_->path() / "chunked/client.zip.blocks"));
    EXPECT_FALSE(fs::exists(tmp_->path() / "plain/client.zip.blocks"));

    for (const char* variant : {"plain", "chunked"}) {
        SCOPED_TRACE(variant);
        const fs::path archive = tmp_->path() / variant / "client.zip";
        const fs::path out = tmp_->path() / (std::string(reader.name) + "-" + variant);
        fs::create_directories(out);
        const auto run =
            test_support::run_shell_command("set -- " + shell_quote(archive.string()) + " " +
                                            shell_quote(out.string()) + "; " + reader.command + " 2>&1");
        ASSERT_EQ(run.status, 0) << run.out;

        std::map<std::string, std::string> files;
        std::map<std::string, std::string> links;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            const std::string path = entry.path().lexically_relative(out).generic_string();
            if (entry.is_symlink()) {
                links[path] = fs::read_symlink(entry.path()).string();
            } else if (entry.is_regular_file()) {
                files[path] = read_file(entry.path());
            }
        }
        std::map<std::string, std::string> expected_files = published_->files;
        if (reader.links_as_files) {
            for (const auto& [path, target] : published_->links) expected_files[path] = target;
        } else {
            EXPECT_EQ(links, published_->links);
        }
        ASSERT_EQ(files.size(), expected_files.size());
        for (const auto& [path, content] : expected_files) {
            const auto found = files.find(path);
            ASSERT_NE(found, files.end()) << path;
            // Compared by size and equality: a printed difference of megabytes helps nobody.
            EXPECT_EQ(found->second.size(), content.size()) << path;
            EXPECT_TRUE(found->second == content) << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Installed, ZipReaders, testing::ValuesIn(kReaders),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
