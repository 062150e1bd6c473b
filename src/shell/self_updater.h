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
#include <utility>

#include "downloader/net/http_client.h"
#include "runtime/result.h"

namespace shell {

inline constexpr const char* kFeedErrorPrefix = "Failed to check for updates: ";
inline constexpr const char* kUpdateDownloadErrorPrefix = "Failed to download update: ";
inline constexpr const char* kUpdateInstallErrorPrefix = "Failed to install update: ";
inline constexpr const char* kUpdateRefusedPrefix = "Update refused: ";
// Why a launcher that may not replace its own executable downloads nothing: one sentence, also shown by the
// page.
inline constexpr const char* kUpdatesFromSystemText =
    "Updates of this launcher come from your system's package manager.";

// The feed document is small; anything longer is refused unread.
inline constexpr std::size_t kMaxUpdateFeedBytes = 64 * 1024;
// The largest launcher download accepted (the build setting LAUNCHER_MAX_UPDATE_BYTES).
std::uint64_t default_max_update_bytes();

struct UpdaterSettings {
    // The feed address; "{{target}}" stands for the operating system's name.
    std::string endpoint;
    // The whole minisign public-key file, Base64-encoded.
    std::string public_key;
    std::string current_version;
    std::uint64_t max_download_bytes = default_max_update_bytes();
    // False in builds whose updates come from a package manager: `check` then finds nothing without asking
    // the feed, and `download` refuses.
    bool enabled = true;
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
    // The executable's folder is not this user's to write (a system-wide install): the update is only
    // announced, since it comes from the system.
    bool system_managed = false;
};

// "darwin", "linux" or "windows": the operating system this launcher was built for.
std::string_view update_target();
// The endpoint with every "{{target}}" replaced.
std::string feed_url_for(std::string_view endpoint, std::string_view target);
// Reads a feed document (see docs/update_feed.md).
runtime::Result<UpdateInfo> parse_update_feed(std::string_view text);
// The trusted comment a launcher release is signed with: "quorvin-launcher <version> <target>".
std::string release_comment(std::string_view version, std::string_view target);
// Accepts a verified trusted comment only when it has exactly that shape, names the version the feed offers,
// ranks above `current_version` and names `target`; otherwise the text starts with "Update refused: " and
// says which part disagrees.
runtime::Status check_release_comment(std::string_view trusted_comment, std::string_view offered_version,
                                      std::string_view current_version, std::string_view target);

// Progress of one download: Started (total length when declared), one report per chunk, Finished.
struct DownloadObserver {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> chunk;
    std::function<void()> finished;
};

// A downloaded launcher whose signature verified, waiting as a temporary file beside the executable. The
// file is removed when this is destroyed, unless `install` moved it into place.
class VerifiedUpdate {
  public:
    explicit VerifiedUpdate(std::filesystem::path file) : file_(std::move(file)) {}
    VerifiedUpdate(VerifiedUpdate&& other) noexcept : file_(std::exchange(other.file_, {})) {}
    VerifiedUpdate& operator=(VerifiedUpdate&& other) noexcept;
    VerifiedUpdate(const VerifiedUpdate&) = delete;
    VerifiedUpdate& operator=(const VerifiedUpdate&) = delete;
    ~VerifiedUpdate();

    const std::filesystem::path& file() const { return file_; }
    // The file is no longer this object's to remove.
    void release() { file_.clear(); }

  private:
    std::filesystem::path file_;
};

class SelfUpdater {
  public:
    // Replaces `executable` when installing.
    SelfUpdater(UpdaterSettings settings, std::shared_ptr<downloader::HttpClient> http,
                std::filesystem::path executable);

    // Nothing when the feed's version is not newer than the current one, and nothing without a request when
    // self-update is off. The feed is read up to kMaxUpdateFeedBytes.
    runtime::Result<std::optional<UpdateInfo>> check();
    // Whether the executable's folder belongs to this user and is writable by them, as replacing the
    // executable needs.
    bool can_replace_executable() const;
    // Refuses with "Update refused: " and kUpdatesFromSystemText when self-update is off or the executable's
    // folder is not writable. Judges the signature's key and trusted comment first (nothing is fetched or
    // written for a refused update), then streams the download to a temporary file beside the executable
    // while digesting it, up to `max_download_bytes`, and checks the signature over it. On failure no file is
    // left behind.
    runtime::Result<VerifiedUpdate> download(const UpdateInfo& update, const DownloadObserver& observer);
    // Gives the verified file the executable's permission bits and renames it over the executable.
    runtime::Status install(VerifiedUpdate& update);

    const std::filesystem::path& executable() const { return executable_; }

  private:
    UpdaterSettings settings_;
    std::shared_ptr<downloader::HttpClient> http_;
    std::filesystem::path executable_;
};

}  // namespace shell
