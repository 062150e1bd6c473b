// Updates of large files published in chunks, served from a loopback CDN: only the chunks the install lacks
// are fetched, and an index that lies leaves the update to the whole entries with nothing half-written; while
// the game runs the files built from chunks are staged, and applying them gives the same tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "../downloader/published_client.h"
#include "downloader/chunking/block_table.h"
#include "downloader/chunking/chunk_index.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/inventory/md5.h"
#include "downloader/inventory/orphan_cleaner.h"
#include "downloader/manifest/manifest.h"
#include "downloader/update/apply_staged_update.h"
#include "downloader/update/chunked_files.h"
#include "downloader/update/directory_fetch.h"
#include "downloader/update/download_run.h"
#include "http_test_server.h"
#include "publisher/publish_client.h"
#include "temp_dir.h"
#include "tree_snapshot.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::RangeMode;
using test_support::read_file;
using test_support::write_file;

using test_support::pack_bytes;

std::string md5_of(std::string_view text) {
    downloader::Md5 md5;
    md5.update(text);
    return md5.finish();
}

class ChunkedUpdate : public testing::Test {
  protected:
    // Publishes the client folder into its own CDN folder and serves it; answers the manifest.
    downloader::Manifest publish(const std::string& name, RangeMode mode) {
        const fs::path out = tmp_ / name;
        // The version rises with every call and is not reset between the rows of a test, though
        // the rows reuse the folder names v1 and v2.
        auto published =
            publisher::publish_client(source_, out, {.version = next_version_++, .chunked = true});
        // Not an ASSERT, which cannot be used in a function that returns a value.
        EXPECT_TRUE(published) << published.error();
        serve(out, mode);
        return published->manifest;
    }

    void serve(const fs::path& out, RangeMode mode) {
        // Takes the files directly in the folder, each under its bare name. The server and its
        // address stay the same for v1 and v2, so publishing again changes what the same URLs
        // answer.
        for (const auto& entry : fs::directory_iterator(out))
            server_.set_route("/" + entry.path().filename().string(),
                              {.body = read_file(entry.path()), .ranges = mode});
    }

    downloader::DownloadOutcome run(const downloader::Manifest& manifest) {
        // The install folder is read afresh on each call, so an update starts from what the run
        // before it really left on disk.
        return downloader::run_download(events_, *client_, server_.base_url(), install_, manifest,
                                        downloader::read_local_files(install_), std::nullopt, false);
    }

    // The run while the game client runs; answers the staged update.
    downloader::StagedUpdate run_staged(const downloader::Manifest& manifest) {
        auto outcome = downloader::run_download(recorded_, *client_, server_.base_url(), install_, manifest,
                                                downloader::read_local_files(install_), std::nullopt, true);
        EXPECT_TRUE(std::holds_alternative<downloader::Staged>(outcome));
        if (!std::holds_alternative<downloader::Staged>(outcome)) return {};
        return std::get<downloader::Staged>(outcome).update;
    }

    // Applies `staged` as the apply command does: the files the manifest does not list go first.
    void apply(const downloader::StagedUpdate& staged) {
        downloader::clean_orphaned_files(install_, staged.manifest.files);
        const auto applied =
            downloader::apply_staged_update(events_, *client_, staged, install_, std::nullopt);
        ASSERT_TRUE(applied.success) << applied.errors.front();
        expect_installed(staged.manifest);
    }

    // Runs the update directly, or staged and then applied; either way the install ends as `manifest` lists.
    // A fresh install of a client that holds data/pack.bin alone (`size` bytes of pack_bytes(`seed`)),
    // published as "v1".
    void install_pack_only(std::size_t size, std::uint32_t seed) {
        fs::remove_all(source_);
        fs::remove_all(install_);
        write_file(source_ / "data/pack.bin", pack_bytes(size, seed));
        ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(publish("v1", RangeMode::multipart))));
    }

    void update(const downloader::Manifest& manifest, bool staged) {
        if (staged) {
            const auto before = test_support::snapshot_tree(install_);
            const auto update = run_staged(manifest);
            expect_same_tree(test_support::snapshot_tree(install_), before);
            apply(update);
        } else {
            ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(manifest)));
            expect_installed(manifest);
        }
    }

    // Serves `index` in place of the published one, the manifest vouching for it.
    void serve_index(downloader::Manifest& manifest, const std::string& index) {
        manifest.chunk_index->size = index.size();
        manifest.chunk_index->hash = md5_of(index);
        server_.set_route("/client.zip.chunks", {.body = index});
    }

    // Names the entries two trees hold differently (their contents are too long to print).
    static void expect_same_tree(const std::map<std::string, std::string>& got,
                                 const std::map<std::string, std::string>& want) {
        for (const auto& [path, entry] : want) {
            const auto found = got.find(path);
            if (found == got.end()) {
                ADD_FAILURE() << path << " missing";
            } else if (found->second != entry) {
                ADD_FAILURE() << path << " differs: " << found->second.substr(0, 12) << " for "
                              << entry.substr(0, 12);
            }
        }
        for (const auto& [path, entry] : got)
            if (!want.contains(path)) ADD_FAILURE() << path << " left over";
    }

    // The tree that updating a copy of the install directly leaves, with the unlisted files removed after it
    // as the download command does.
    std::map<std::string, std::string> direct_update(const downloader::Manifest& manifest) {
        const fs::path folder = tmp_ / "direct/orvik";
        fs::remove_all(tmp_ / "direct");
        fs::create_directories(folder.parent_path());
        fs::copy(install_, folder, fs::copy_options::recursive);
        auto outcome = downloader::run_download(events_, *client_, server_.base_url(), folder, manifest,
                                                downloader::read_local_files(folder), std::nullopt, false);
        EXPECT_TRUE(std::holds_alternative<downloader::Updated>(outcome));
        downloader::clean_orphaned_files(folder, manifest.files);
        return test_support::snapshot_tree(folder);
    }

    void expect_installed(const downloader::Manifest& manifest) {
        const auto installed = downloader::read_local_files(install_);
        // Goes from the manifest to the disk: every listed file must be there with its hash. A
        // file that the manifest does not list goes unnoticed here.
        for (const auto& [path, entry] : manifest.files) {
            const auto found = installed.find(path);
            ASSERT_NE(found, installed.end()) << path;
            EXPECT_EQ(found->second.hash, entry.hash) << path;
        }
        // Looks through all subfolders, since a leftover with the .qv- prefix may lie beside any
        // file.
        for (const auto& entry : fs::recursive_directory_iterator(install_))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".qv-")) << entry.path();
    }

    // Bytes of the archive sent since `since` requests, without its directory.
    std::size_t archive_requests(std::size_t since) const {
        // Counts requests, not bytes. The question mark in the prefix keeps out
        // /client.zip.chunks, and requests for the archive's end are skipped because they fetch
        // the directory.
        std::size_t count = 0;
        const auto requests = server_.requests();
        for (std::size_t i = since; i < requests.size(); ++i) {
            if (requests[i].target.starts_with("/client.zip?") && !requests[i].asks_for_end()) ++count;
        }
        return count;
    }

    // The bytes asked for since `since` requests: the whole chunk index, the archive's end and its ranges.
    std::uint64_t asked_bytes(std::size_t since, const downloader::Manifest& manifest) const {
        std::uint64_t bytes = 0;
        const auto requests = server_.requests();
        for (std::size_t i = since; i < requests.size(); ++i) {
            const auto range = requests[i].header("Range");
            if (!range) {
                if (requests[i].target.starts_with("/client.zip.chunks?"))
                    bytes += manifest.chunk_index->size;
                continue;
            }
            std::string_view list = *range;
            list.remove_prefix(std::string_view("bytes=").size());
            while (!list.empty()) {
                const auto comma = list.find(',');
                const std::string one(list.substr(0, comma));
                list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
                const auto dash = one.find('-');
                if (dash == 0) {
                    bytes += std::min<std::uint64_t>(std::stoull(one.substr(1)), manifest.archive.size);
                } else {
                    bytes += std::stoull(one.substr(dash + 1)) - std::stoull(one.substr(0, dash)) + 1;
                }
            }
        }
        return bytes;
    }

    test_support::TempDir tmp_;
    const fs::path source_ = tmp_ / "client";
    const fs::path install_ = tmp_ / "home/Quorvin/orvik";
    test_support::HttpTestServer server_;
    std::shared_ptr<downloader::HttpClient> client_ = downloader::HttpClient::create().value();
    runtime::NullEventSink events_;
    test_support::RecordingSink recorded_;
    std::uint32_t next_version_ = 1;
};

constexpr std::size_t pack_size = 4 << 20;

// The edits of the pack file that the update cases share.
void overwrite_middle(const fs::path& s) {
    std::string pack = read_file(s / "data/pack.bin");
    pack.replace(pack_size / 2, 256 << 10, test_support::random_bytes(256 << 10, 77));
    write_file(s / "data/pack.bin", pack);
}

void insert_near_start(const fs::path& s) {
    std::string pack = read_file(s / "data/pack.bin");
    pack.insert(10'000, test_support::random_bytes(64 << 10, 78));
    write_file(s / "data/pack.bin", pack);
}

void move_pack(const fs::path& s) {
    fs::rename(s / "data/pack.bin", s / "packs/pack.bin");
}

TEST_F(ChunkedUpdate, OnlyTheChunksTheInstallLacksAreFetched) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> edit;
        // Bytes sent for the update at most, index and directory included.
        std::size_t most_bytes;
    };
    const Case cases[] = {
        {"256 KiB overwritten in the middle", overwrite_middle, (256 << 10) + (600 << 10)},
        {"64 KiB inserted near the start", insert_near_start, (64 << 10) + (600 << 10)},
        {"file moved", move_pack, 100 << 10},
    };
    for (RangeMode mode : {RangeMode::multipart, RangeMode::serve}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            fs::remove_all(source_);
            fs::remove_all(install_);
            write_file(source_ / "data/pack.bin", pack_bytes(pack_size, 1));
            write_file(source_ / "orvik", "version one");
            fs::create_directories(source_ / "packs");
            ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(publish("v1", mode))));

            c.edit(source_);
            write_file(source_ / "orvik", "version two");
            const auto manifest = publish("v2", mode);
            const auto sent_before = server_.body_bytes_sent();
            const auto requests_before = server_.requests().size();
            ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(manifest)));
            expect_installed(manifest);
            EXPECT_LE(server_.body_bytes_sent() - sent_before, c.most_bytes);
            // Several chunk spans and the changed small file: one request with several ranges, then one for
            // the small file's entry.
            if (mode == RangeMode::multipart) {
                EXPECT_LE(archive_requests(requests_before), 2u);
            }
        }
    }
}

// Offsets in the index of the first chunked entry when it is named "data/pack.bin" (13 bytes).
constexpr std::size_t data_at = 60 + 2 + 13 + 8;
constexpr std::size_t first_chunk_at = data_at + 8 + 8 + 4;

void put_at(std::string& text, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) text[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

std::uint64_t get_at(const std::string& text, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
    return value;
}

// Wrong digests for the chunks around the middle of the first chunked entry.
void spoil_middle_digests(std::string& index) {
    const auto count = get_at(index, data_at + 16, 4);
    for (std::size_t c = count / 2 - 3; c < count / 2 + 3; ++c) index[first_chunk_at + c * 24 + 8] ^= 1;
}

// A moved file costs the index alone unless the directory holds something the index does not tell: the
// directory's place, or a mode change of a file whose bytes stay.
TEST_F(ChunkedUpdate, AMovedFileCostsTheIndexAlone) {
    constexpr auto plain =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    constexpr auto executable =
        plain | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    struct Case {
        const char* label;
        // The small file's mode in the second publication; its bytes stay.
        fs::perms small_mode;
        // Rewrites the published index; the manifest vouches for the result.
        std::function<void(std::string&)> rewrite;
        // Requests of the archive: its directory when the index does not tell enough of it.
        std::size_t archive_requests;
    };
    const Case cases[] = {
        {"the index as published", plain, [](std::string&) {}, 0},
        {"an index of the earlier version, without the directory's records", plain,
         [](std::string& text) {
             auto index = downloader::read_chunk_index(text).value();
             index.directory.reset();
             for (auto& entry : index.entries) entry.host = 0, entry.external_attributes = 0;
             text = downloader::write_chunk_index(index);
         },
         1},
        {"an index that places the directory too near the end", plain,
         [](std::string& text) {
             auto index = downloader::read_chunk_index(text).value();
             index.directory->offset = index.archive_size - 22;
             text = downloader::write_chunk_index(index);
         },
         0},
        {"the small file made executable", executable, [](std::string&) {}, 1},
        {"the small file made executable, the index stating no modes", executable,
         [](std::string& text) {
             auto index = downloader::read_chunk_index(text).value();
             index.directory->modes.reset();
             text = downloader::write_chunk_index(index);
         },
         1},
        {"an index that claims the small file became executable", plain,
         [](std::string& text) {
             auto index = downloader::read_chunk_index(text).value();
             index.directory->modes->external_attributes |= 0111u << 16;
             text = downloader::write_chunk_index(index);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(source_);
        fs::remove_all(install_);
        write_file(source_ / "data/pack.bin", pack_bytes(pack_size, 3));
        write_file(source_ / "orvik", "version one");
        fs::permissions(source_ / "orvik", plain);
        ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(publish("v1", RangeMode::multipart))));

        fs::create_directories(source_ / "packs");
        fs::rename(source_ / "data/pack.bin", source_ / "packs/pack.bin");
        fs::permissions(source_ / "orvik", c.small_mode);
        auto manifest = publish("v2", RangeMode::multipart);
        std::string index = read_file(tmp_ / "v2/client.zip.chunks");
        c.rewrite(index);
        manifest.chunk_index->size = index.size();
        manifest.chunk_index->hash = md5_of(index);
        server_.set_route("/client.zip.chunks", {.body = index});

        const auto sent_before = server_.body_bytes_sent();
        const auto requests_before = server_.requests();
        ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(manifest)));
        expect_installed(manifest);
        EXPECT_EQ(static_cast<unsigned>(fs::status(install_ / "orvik").permissions() & fs::perms::mask),
                  static_cast<unsigned>(c.small_mode));
        std::size_t archive_asked = 0;
        const auto requests = server_.requests();
        for (std::size_t i = requests_before.size(); i < requests.size(); ++i)
            archive_asked += requests[i].target.starts_with("/client.zip?") ? 1 : 0;
        EXPECT_EQ(archive_asked, c.archive_requests);
        if (c.archive_requests == 0) {
            EXPECT_EQ(server_.body_bytes_sent() - sent_before, index.size());
        }
    }
}

TEST_F(ChunkedUpdate, AnIndexThatLiesLeavesTheFilesToTheWholeEntries) {
    struct Lie {
        const char* label;
        std::function<void(std::string&)> spoil;
    };
    const Lie lies[] = {
        {"digests of the chunks around the edit wrong", spoil_middle_digests},
        {"compressed spans shifted between two chunks",
         [](std::string& t) {
             put_at(t, first_chunk_at + 4, get_at(t, first_chunk_at + 4, 4) + 100, 4);
             put_at(t, first_chunk_at + 24 + 4, get_at(t, first_chunk_at + 24 + 4, 4) - 100, 4);
         }},
        {"lengths moved between two chunks",
         [](std::string& t) {
             put_at(t, first_chunk_at, get_at(t, first_chunk_at, 4) + 1, 4);
             put_at(t, first_chunk_at + 24, get_at(t, first_chunk_at + 24, 4) - 1, 4);
         }},
        {"data placed elsewhere in the archive", [](std::string& t) { put_at(t, data_at, 10, 8); }},
        {"not an index", [](std::string& t) { t = "garbage"; }},
        {"the entry recorded as a link",
         [](std::string& t) {
             auto index = downloader::read_chunk_index(t).value();
             index.entries.back().external_attributes = 0120777u << 16;
             t = downloader::write_chunk_index(index);
         }},
    };
    for (const auto& lie : lies) {
        // Directly, and staged while the game runs: the install untouched until the apply.
        for (const bool staged : {false, true}) {
            SCOPED_TRACE(std::string(lie.label) + (staged ? ", staged" : ""));
            ASSERT_NO_FATAL_FAILURE(install_pack_only(pack_size, 2));

            std::string pack = read_file(source_ / "data/pack.bin");
            pack.replace(pack_size / 2, 100'000, test_support::random_bytes(100'000, 79));
            write_file(source_ / "data/pack.bin", pack);
            auto manifest = publish("v2", RangeMode::multipart);
            std::string index = read_file(tmp_ / "v2/client.zip.chunks");
            lie.spoil(index);
            // The manifest vouches for the lie: the index's own digest is right.
            manifest.chunk_index->size = index.size();
            manifest.chunk_index->hash = md5_of(index);
            server_.set_route("/client.zip.chunks", {.body = index});

            update(manifest, staged);
        }
    }
}

// While the game runs, the files built from chunks wait in the staged archive beside the fetched entries;
// the install is untouched until the apply, which leaves the tree a direct update leaves.
TEST_F(ChunkedUpdate, WhileTheGameRunsTheBuiltFilesAreStagedAndApplyToTheSameTree) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> edit;
        bool sha256_required;
        // Bytes sent for the update at most, index and directory included.
        std::size_t most_bytes;
    };
    const Case cases[] = {
        {"256 KiB overwritten in the middle", overwrite_middle, false, (256 << 10) + (600 << 10)},
        {"64 KiB inserted near the start, SHA-256 required", insert_near_start, true,
         (64 << 10) + (600 << 10)},
        {"file moved", move_pack, false, 100 << 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(source_);
        fs::remove_all(install_);
        write_file(source_ / "data/pack.bin", pack_bytes(pack_size, 1));
        fs::permissions(source_ / "data/pack.bin", fs::perms::owner_exec, fs::perm_options::add);
        write_file(source_ / "orvik", "version one");
        fs::create_directories(source_ / "packs");
        ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(publish("v1", RangeMode::multipart))));

        c.edit(source_);
        write_file(source_ / "orvik", "version two");
        auto manifest = publish("v2", RangeMode::multipart);
        manifest.sha256_required = c.sha256_required;
        const auto before = test_support::snapshot_tree(install_);
        const auto sent_before = server_.body_bytes_sent();
        const auto requests_before = server_.requests().size();
        recorded_.clear();
        const auto staged = run_staged(manifest);
        const auto sent = server_.body_bytes_sent() - sent_before;

        EXPECT_LE(sent, c.most_bytes);
        expect_same_tree(test_support::snapshot_tree(install_), before);
        // The progress counts what was fetched for the update, to its last byte, against one total.
        const auto progress = recorded_.payloads("download-progress");
        ASSERT_FALSE(progress.empty());
        const auto total = progress.back()["total"].get<std::uint64_t>();
        for (const auto& one : progress) EXPECT_EQ(one["total"], total) << one;
        EXPECT_EQ(progress.back()["received"], total);
        EXPECT_EQ(total, asked_bytes(requests_before, manifest));

        const auto direct = direct_update(manifest);
        apply(staged);
        expect_same_tree(test_support::snapshot_tree(install_), direct);
    }
}

// A built file that does not check is cut out of the staged archive again and its entry fetched whole; the
// next built file, staged where the first began, applies as well.
TEST_F(ChunkedUpdate, AStagedFileThatDoesNotCheckIsFetchedWholeAfterAll) {
    write_file(source_ / "data/pack.bin", pack_bytes(pack_size, 2));
    write_file(source_ / "packs/second.bin", pack_bytes(pack_size, 3));
    ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(publish("v1", RangeMode::multipart))));

    for (const char* name : {"data/pack.bin", "packs/second.bin"}) {
        std::string pack = read_file(source_ / name);
        pack.replace(pack_size / 2, 100'000, test_support::random_bytes(100'000, 79));
        write_file(source_ / name, pack);
    }
    auto manifest = publish("v2", RangeMode::multipart);
    std::string index = read_file(tmp_ / "v2/client.zip.chunks");
    spoil_middle_digests(index);
    manifest.chunk_index->size = index.size();
    manifest.chunk_index->hash = md5_of(index);
    server_.set_route("/client.zip.chunks", {.body = index});
    const auto sent_before = server_.body_bytes_sent();

    const auto staged = run_staged(manifest);

    // The first file whole, the second by its changed chunks.
    const auto sent = server_.body_bytes_sent() - sent_before;
    EXPECT_GT(sent, pack_size / 2);
    EXPECT_LT(sent, pack_size + (600 << 10));
    const auto direct = direct_update(manifest);
    apply(staged);
    expect_same_tree(test_support::snapshot_tree(install_), direct);
}

// The publisher's chunk-level figure is what a launcher updating from the earlier publication fetches: the
// same chunks and entries, the chunk index and the directory (which the launcher reads as one tail of the
// archive).
TEST_F(ChunkedUpdate, ThePublishersChunkLevelCostIsWhatTheLauncherFetches) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> edit;
        std::size_t files_from_chunks;
    };
    const Case cases[] = {
        {"256 KiB overwritten in the middle", overwrite_middle, 1},
        {"64 KiB inserted near the start of one file, another rewritten whole",
         [](const fs::path& s) {
             std::string pack = read_file(s / "data/pack.bin");
             pack.insert(10'000, test_support::random_bytes(64 << 10, 78));
             write_file(s / "data/pack.bin", pack);
             write_file(s / "packs/other.bin", test_support::random_bytes(2 << 20, 90));
         },
         1},
        {"file moved", move_pack, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(source_);
        fs::remove_all(install_);
        fs::remove_all(tmp_ / "cdn");
        write_file(source_ / "data/pack.bin", pack_bytes(pack_size, 1));
        write_file(source_ / "packs/other.bin", pack_bytes(2 << 20, 5));
        write_file(source_ / "orvik", "version one");
        ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(publish("cdn", RangeMode::multipart))));

        c.edit(source_);
        write_file(source_ / "orvik", "version two");
        auto published =
            publisher::publish_client(source_, tmp_ / "cdn", {.version = next_version_++, .chunked = true});
        ASSERT_TRUE(published) << published.error();
        serve(tmp_ / "cdn", RangeMode::multipart);
        ASSERT_TRUE(published->update_cost) << published->no_update_cost;
        const auto& cost = *published->update_cost;
        ASSERT_TRUE(cost.chunked);
        EXPECT_EQ(cost.chunked->files_from_chunks, c.files_from_chunks);
        EXPECT_LT(cost.chunked_update_bytes(), cost.partial_update_bytes());

        const auto requests_before = server_.requests().size();
        ASSERT_TRUE(std::holds_alternative<downloader::Updated>(run(published->manifest)));
        expect_installed(published->manifest);
        // The client program changed too, so the directory is read: exactly its bytes, from where the index
        // says it starts.
        EXPECT_EQ(asked_bytes(requests_before, published->manifest), cost.chunked_update_bytes());
    }
}

// The tables of every chunk of `index`, in index order, from the block file's bytes.
std::vector<downloader::ChunkBlocks> all_blocks(const downloader::ChunkIndex& index,
                                                const std::string& file) {
    std::vector<downloader::ChunkBlocks> chunks;
    for (std::size_t g = 0; g < index.blocks->groups.size(); ++g) {
        const auto& group = index.blocks->groups[g];
        auto read = downloader::read_block_group(file.substr(group.offset, group.length), index, g);
        EXPECT_TRUE(read) << read.error();
        if (read) chunks.insert(chunks.end(), read->begin(), read->end());
    }
    return chunks;
}

// Scattered small edits cost the blocks they touch, not the chunks: every byte sent lies within the blocks
// the new index places the edits in (each with a merge gap), the groups describing their chunks, the index
// and the directory; the whole chunks would be several times as much. Overwritten bytes leave the blocks
// after them where they were; inserted ones move them, so that those are found from the chunk after the run
// (inserts far enough apart that each run of missing chunks holds one).
TEST_F(ChunkedUpdate, ScatteredEditsFetchOnlyTheBlocksAroundThem) {
    constexpr std::size_t edit_size = 100;
    for (const bool insert : {false, true}) {
        const std::size_t edits = insert ? 6 : 40;
        for (const bool staged : {false, true}) {
            SCOPED_TRACE(std::string(insert ? "inserted" : "overwritten") +
                         (staged ? ", staged" : ", directly"));
            ASSERT_NO_FATAL_FAILURE(install_pack_only(pack_size, 4));

            std::string pack = read_file(source_ / "data/pack.bin");
            // Where each edit's bytes lie in the new file; edited from the back, so that the earlier places
            // stay.
            std::vector<std::size_t> edited;
            for (std::size_t i = 0; i < edits; ++i)
                edited.push_back(i * (pack_size / edits) + 5'000 + i * 37 + (insert ? i * edit_size : 0));
            for (std::size_t i = edits; i-- > 0;) {
                const std::size_t at = edited[i] - (insert ? i * edit_size : 0);
                const auto bytes = test_support::random_bytes(edit_size, static_cast<std::uint32_t>(100 + i));
                if (insert) {
                    pack.insert(at, bytes);
                } else {
                    pack.replace(at, edit_size, bytes);
                }
            }
            write_file(source_ / "data/pack.bin", pack);
            const auto manifest = publish("v2", RangeMode::multipart);

            const auto index = downloader::read_chunk_index(read_file(tmp_ / "v2/client.zip.chunks")).value();
            ASSERT_TRUE(index.blocks);
            const auto tables = all_blocks(index, read_file(tmp_ / "v2/client.zip.blocks"));
            const auto& entry = index.entries.front();
            ASSERT_EQ(tables.size(), entry.chunks.size());
            std::uint64_t bound = manifest.chunk_index->size + (index.archive_size - index.directory->offset);
            std::uint64_t whole_chunks = 0;
            std::set<std::size_t> chunks_hit;
            std::set<std::size_t> groups;
            for (const std::size_t at : edited) {
                for (std::size_t c = 0; c < entry.chunks.size(); ++c) {
                    const auto& chunk = entry.chunks[c];
                    if (chunk.offset >= at + edit_size || chunk.offset + chunk.length <= at) continue;
                    if (chunks_hit.insert(c).second) whole_chunks += chunk.compressed_length;
                    groups.insert(downloader::block_group_of(*index.blocks, c));
                    for (const auto& block : tables[c]) {
                        const std::uint64_t start = chunk.offset + block.offset;
                        if (start < at + edit_size && start + block.length > at)
                            bound += block.compressed_length + downloader::kChunkMergeGap;
                    }
                }
            }
            for (const std::size_t g : groups) bound += index.blocks->groups[g].length;
            // A chunk that an edit moves the boundary of is missing too, though its blocks are all at hand.
            for (const std::size_t g : groups) {
                if (g + 1 < index.blocks->groups.size()) bound += index.blocks->groups[g + 1].length;
            }

            const auto sent_before = server_.body_bytes_sent();
            update(manifest, staged);
            const auto sent = server_.body_bytes_sent() - sent_before;
            EXPECT_LE(sent, bound);
            EXPECT_LT(sent * 4, whole_chunks) << sent << " of " << whole_chunks;
        }
    }
}

// A block file that lies leaves the chunks it describes to be fetched whole, or the file to its whole entry:
// the install still ends as the manifest lists it, directly or staged.
TEST_F(ChunkedUpdate, ABlockFileThatLiesFallsBackToWholeChunks) {
    struct Lie {
        const char* label;
        // Rewrites the block file's tables (re-signed in the index), or its bytes (not re-signed).
        std::function<void(std::vector<downloader::ChunkBlocks>&)> tables;
        std::function<void(std::string&)> bytes;
    };
    const Lie lies[] = {
        {"a group's bytes changed, its digest left", nullptr, [](std::string& b) { b[b.size() / 2] ^= 1; }},
        {"the block file missing", nullptr, [](std::string& b) { b.clear(); }},
        {"block lengths that do not add up to the chunk's, signed anew",
         [](std::vector<downloader::ChunkBlocks>& t) {
             for (auto& chunk : t) chunk.front().length += 1;
         },
         nullptr},
        {"compressed lengths moved between blocks, signed anew",
         [](std::vector<downloader::ChunkBlocks>& t) {
             for (auto& chunk : t) {
                 if (chunk.size() < 2) continue;
                 chunk[0].compressed_length += 1;
                 chunk[1].compressed_length -= 1;
                 chunk[1].compressed_offset += 1;
             }
         },
         nullptr},
        {"block digests of other bytes, signed anew",
         [](std::vector<downloader::ChunkBlocks>& t) {
             for (auto& chunk : t)
                 for (auto& block : chunk) block.digest[0] ^= 1;
         },
         nullptr},
    };
    for (const auto& lie : lies) {
        for (const bool staged : {false, true}) {
            SCOPED_TRACE(std::string(lie.label) + (staged ? ", staged" : ""));
            ASSERT_NO_FATAL_FAILURE(install_pack_only(pack_size, 2));

            std::string pack = read_file(source_ / "data/pack.bin");
            for (std::size_t at = 100'000; at < pack_size; at += 900'000)
                pack.replace(at, 3'000, test_support::random_bytes(3'000, static_cast<std::uint32_t>(at)));
            write_file(source_ / "data/pack.bin", pack);
            auto manifest = publish("v2", RangeMode::multipart);
            auto index = downloader::read_chunk_index(read_file(tmp_ / "v2/client.zip.chunks")).value();
            std::string blocks = read_file(tmp_ / "v2/client.zip.blocks");
            if (lie.bytes) {
                lie.bytes(blocks);
            } else {
                std::string rewritten;
                const std::size_t per_group = index.blocks->group_chunks;
                auto tables = all_blocks(index, blocks);
                lie.tables(tables);
                for (std::size_t g = 0; g < index.blocks->groups.size(); ++g) {
                    const std::size_t first = g * per_group;
                    const std::size_t last = std::min(tables.size(), first + per_group);
                    const std::string group = downloader::write_block_group(
                        std::vector(tables.begin() + first, tables.begin() + last));
                    auto& stated = index.blocks->groups[g];
                    stated.offset = rewritten.size();
                    stated.length = static_cast<std::uint32_t>(group.size());
                    stated.digest = downloader::sha256_digest(
                        {reinterpret_cast<const std::uint8_t*>(group.data()), group.size()});
                    rewritten += group;
                }
                blocks = rewritten;
                index.blocks->size = blocks.size();
                serve_index(manifest, downloader::write_chunk_index(index));
            }
            if (blocks.empty()) {
                server_.set_route("/client.zip.blocks", {.status = 404});
            } else {
                server_.set_route("/client.zip.blocks", {.body = blocks, .ranges = RangeMode::multipart});
            }
            update(manifest, staged);
        }
    }
}

}  // namespace
