// Entries whose decoded sizes sit at and around the decoders' buffer sizes, in every compression method the
// extractor reads: published by quorvin-publish (Deflate) or packed by the test writers, then unpacked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "downloader/archive/extract_zip.h"
#include "publisher/publish_client.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

// Zero-filled, random, and random with a zero-filled tail: a long run at the end of an entry leaves a match
// pending in the decoder after its last input byte.
Files boundary_files() {
    // Nine sizes with three fillings each give 27 files. 65'535, 65'536 and 65'537 step across 64
    // KiB one byte at a time, and 0 makes empty entries.
    constexpr std::size_t sizes[] = {
        0, 1, 65'535, 65'536, 65'537, 65'536 + 258, 65'536 + 300, 131'072 + 200, 3 * 1024 * 1024 + 17};
    Files files;
    std::uint32_t seed = 1;
    for (std::size_t size : sizes) {
        const std::string suffix = std::to_string(size) + ".bin";
        std::string random = test_support::random_bytes(size, seed++);
        // Copied before `random` is moved into the list below; in the other order there would be
        // nothing left to copy.
        std::string tail = random;
        // Zeroes everything from the middle on, rounding down: 65'537 bytes keep 32'768 random
        // ones and end in 32'769 zeros. With one byte the middle is 0, so the whole file is zero;
        // with none the range is empty.
        std::fill(tail.begin() + static_cast<std::ptrdiff_t>(tail.size() / 2), tail.end(), '\0');
        files.emplace_back("zeros-" + suffix, std::string(size, '\0'));
        files.emplace_back("random-" + suffix, std::move(random));
        files.emplace_back("zero-tail-" + suffix, std::move(tail));
    }
    return files;
}

using Writer = std::function<void(const fs::path& work, const fs::path& archive, const Files& files)>;

Writer with_publisher() {
    return [](const fs::path& work, const fs::path& archive, const Files& files) {
        // The publisher reads a folder, so the files go to disk first; the other writers take them
        // from memory.
        for (const auto& [name, content] : files) test_support::write_file(work / "client" / name, content);
        auto published = publisher::publish_client(work / "client", work / "cdn",
                                                   {.version = 1, .archive_name = "client.zip"});
        // A failed ASSERT_TRUE returns from this lambda alone and skips the rename. The test finds
        // out through HasFatalFailure after the call.
        ASSERT_TRUE(published) << published.error();
        fs::rename(work / "cdn/client.zip", archive);
    };
}

Writer with_libzip(test_support::ZipMethod method) {
    // The method is captured by value because the returned function runs after this parameter is
    // gone.
    return [method](const fs::path&, const fs::path& archive, const Files& files) {
        std::vector<test_support::ZipEntrySpec> specs;
        for (const auto& [name, content] : files) specs.push_back({name, content, method, std::nullopt});
        test_support::write_zip(archive, specs);
    };
}

Writer with_7z(std::string method) {
    return [method](const fs::path&, const fs::path& archive, const Files& files) {
        test_support::write_zip_with_7z(archive, files, method);
    };
}

Writer with_raw(std::function<test_support::RawZipEntry(std::string, const std::string&)> make) {
    return [make](const fs::path&, const fs::path& archive, const Files& files) {
        std::vector<test_support::RawZipEntry> entries;
        for (const auto& [name, content] : files) entries.push_back(make(name, content));
        test_support::write_raw_zip(archive, entries);
    };
}

TEST(ArchiveBoundaries, EveryMethodRoundTripsSizesAroundTheBufferSizes) {
    const Files files = boundary_files();
    struct Case {
        const char* method;
        Writer write;
    };
    // lzma_entry takes a third argument, so a lambda fixes it to false to fit the two-argument
    // maker; zstd_entry fits as it is.
    const Case cases[] = {
        {"deflate (quorvin-publish)", with_publisher()},
        {"stored", with_libzip(test_support::ZipMethod::stored)},
        {"deflate (libzip)", with_libzip(test_support::ZipMethod::deflate)},
        {"bzip2", with_libzip(test_support::ZipMethod::bzip2)},
        {"deflate64", with_7z("Deflate64")},
        {"lzma with end marker", with_7z("LZMA")},
        {"lzma without end marker", with_raw([](std::string name, const std::string& content) {
             return test_support::lzma_entry(std::move(name), content, false);
         })},
        {"xz", with_7z("XZ")},
        {"zstd", with_raw(test_support::zstd_entry)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A new folder for each method, so that no file unpacked by an earlier case can stand in
        // for one this case failed to write.
        test_support::TempDir work;
        const fs::path archive = work / "client.zip";
        c.write(work.path(), archive, files);
        if (testing::Test::HasFatalFailure()) return;

        auto extracted = downloader::extract_zip(archive, work / "install");
        ASSERT_TRUE(extracted) << extracted.error();
        for (const auto& [name, content] : files) {
            // Compared inside EXPECT_TRUE, so a mismatch prints the file's name and not megabytes
            // of binary content.
            EXPECT_TRUE(test_support::read_file(work / "install" / name) == content) << name;
        }
    }
}

}  // namespace
