// The launcher's self-updater: reads the signed update feed, downloads a newer launcher with progress,
// verifies its minisign signature and replaces the running executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/http_client.h"
#include "runtime/result.h"

namespace shell {

inline constexpr const char* kFeedErrorPrefix = "Failed to check for updates: ";
inline constexpr const char* kUpdateDownloadErrorPrefix = "Failed to download update: ";
inline constexpr const char* kUpdateInstallErrorPrefix = "Failed to install update: ";

struct UpdaterSettings {
    // The feed address; "{{target}}" stands for the operating system's name.
    std::string endpoint;
    // The whole minisign public-key file, Base64-encoded.
    std::string public_key;
    std::string current_version;
};

// What the feed announces when it is newer than the running launcher.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    std::string url;
    // The minisign signature file of the download, as the feed carries it (Base64 of the file).
    std::string signature;
};

// "darwin", "linux" or "windows": the operating system this launcher was built for.
std::string_view update_target();
// The endpoint with every "{{target}}" replaced.
std::string feed_url_for(std::string_view endpoint, std::string_view target);
// Reads a feed document (see docs/update_feed.md).
runtime::Result<UpdateInfo> parse_update_feed(std::string_view text);

// Progress of one download: Started (total length when declared), one report per chunk, Finished.
struct DownloadObserver {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> chunk;
    std::function<void()> finished;
};

class SelfUpdater {
  public:
    // Replaces `executable` when installing.
    SelfUpdater(UpdaterSettings settings, std::shared_ptr<downloader::HttpClient> http,
                std::filesystem::path executable);

    // Nothing when the feed's version is not newer than the current one.
    runtime::Result<std::optional<UpdateInfo>> check();
    // The downloaded file, returned only after its signature verified with the built-in key.
    runtime::Result<std::string> download(const UpdateInfo& update, const DownloadObserver& observer);
    // Atomically replaces the executable with verified bytes (executable permissions kept).
    runtime::Status install(std::string_view verified_bytes);

    const std::filesystem::path& executable() const { return executable_; }

  private:
    UpdaterSettings settings_;
    std::shared_ptr<downloader::HttpClient> http_;
    std::filesystem::path executable_;
};

}  // namespace shell
