// A client as the CDN publishes it, built inside a test (files, their ZIP archive, the manifest), and an
// event sink that records what a run emits.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "downloader/inventory/hash_file.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/inventory/md5.h"
#include "downloader/inventory/sha256.h"
#include "downloader/manifest/manifest.h"
#include "runtime/event_sink.h"
#include "temp_dir.h"
#include "zip_fixture.h"

namespace test_support {

// Builds a small client for a test and checks what a run made of it. publish_client writes the
// archive to disk and derives the manifest from the same contents, so that sizes and MD5 digests
// agree; require_sha256 can then add the stronger digests to that manifest. RecordingSink collects
// the events emitted during a run, from several threads if need be, and expect_installed_exactly
// compares the resulting folder with the manifest.
inline std::string md5_of(std::string_view content) {
    downloader::Md5 digest;
    digest.update(content);
    return digest.finish();
}

inline std::string sha256_of(std::string_view content) {
    downloader::Sha256 digest;
    digest.update(content);
    return digest.finish();
}

// `manifest` as a signed publication states it: each file's and the archive's SHA-256, required.
inline void require_sha256(downloader::Manifest& manifest, const std::map<std::string, std::string>& files,
                           const std::string& archive_bytes) {
    // at() throws for a path the manifest does not list, so files may hold listed paths only.
    for (const auto& [path, content] : files) manifest.files.at(path).sha256 = sha256_of(content);
    manifest.archive.sha256 = sha256_of(archive_bytes);
    manifest.sha256_required = true;
}

// The archive lives on disk and is read anew by each archive_bytes call, so a test that rewrites
// the file afterwards serves the new bytes while the manifest keeps the old size and digest.
struct PublishedClient {
    std::map<std::string, std::string> files;  // path -> content
    std::filesystem::path archive_path;
    downloader::Manifest manifest;

    std::string archive_bytes() const { return read_file(archive_path); }

    std::string manifest_json() const {
        // Starts as an explicit object so that a client without files gives {} and not null.
        nlohmann::ordered_json files_json = nlohmann::ordered_json::object();
        for (const auto& [path, entry] : manifest.files) files_json[path] = downloader::to_json(entry);
        // The archive is written with name, size and hash only; a SHA-256 set on it by
        // require_sha256 does not appear in this text.
        nlohmann::ordered_json json{{"version", manifest.version},
                                    {"files", files_json},
                                    {"archive",
                                     {{"name", manifest.archive.name},
                                      {"size", manifest.archive.size},
                                      {"hash", manifest.archive.hash}}}};
        return json.dump();
    }
};

// Packs `files` (plus `extra_entries`, which the manifest does not list) into `folder`/`archive_name` and
// describes them in a manifest.
inline PublishedClient publish_client(const std::filesystem::path& folder,
                                      std::map<std::string, std::string> files,
                                      const std::string& archive_name = "client.zip",
                                      std::vector<ZipEntrySpec> extra_entries = {}) {
    PublishedClient published;
    published.files = std::move(files);
    published.archive_path = folder / archive_name;
    std::filesystem::create_directories(folder);
    std::vector<ZipEntrySpec> entries;
    for (const auto& [path, content] : published.files) {
        entries.push_back({path, content, ZipMethod::deflate, {}});
        published.manifest.files[path] = {content.size(), md5_of(content)};
    }
    // Extra entries follow the listed ones in the archive and get no manifest entry.
    for (auto& entry : extra_entries) entries.push_back(std::move(entry));
    write_zip(published.archive_path, entries);
    published.manifest.version = 1;
    // Size and hash are taken from the finished file, so write_zip has to come first.
    published.manifest.archive = {archive_name, std::filesystem::file_size(published.archive_path),
                                  *downloader::hash_file(published.archive_path)};
    return published;
}

class RecordingSink final : public runtime::EventSink {
  public:
    using Event = std::pair<std::string, nlohmann::ordered_json>;

    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), payload);
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can walk it while events still arrive.
        return events_;
    }
    // Only the events called `name`.
    std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
        std::vector<nlohmann::ordered_json> found;
        // events() takes the mutex itself. Locking here as well would lock a non-recursive mutex
        // twice on one thread.
        for (const auto& [event, payload] : events())
            if (event == name) found.push_back(payload);
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// The install folder holds exactly the manifest's files, each with its digest.
inline void expect_installed_exactly(const std::filesystem::path& install,
                                     const downloader::Manifest& manifest) {
    const auto installed = downloader::read_local_files(install);
    // Equal counts together with every listed path being found below leave no room for an extra
    // file.
    EXPECT_EQ(installed.size(), manifest.files.size());
    for (const auto& [path, entry] : manifest.files) {
        const auto found = installed.find(path);
        // A missing path ends this function before found is dereferenced, but the calling test
        // carries on.
        ASSERT_NE(found, installed.end()) << path;
        EXPECT_EQ(found->second.hash, entry.hash) << path;
    }
}

}  // namespace test_support
