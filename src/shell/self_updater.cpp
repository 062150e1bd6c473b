// Feed check, verified download and executable replacement.
#include "shell/self_updater.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "shell/atomic_file.h"
#include "shell/minisign.h"
#include "shell/semantic_version.h"

namespace shell {
namespace {

using Json = nlohmann::json;

std::optional<std::string> optional_text(const Json& feed, const char* key) {
    auto found = feed.find(key);
    if (found == feed.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::string_view update_target() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

std::string feed_url_for(std::string_view endpoint, std::string_view target) {
    std::string url(endpoint);
    constexpr std::string_view kPlaceholder = "{{target}}";
    for (auto at = url.find(kPlaceholder); at != std::string::npos;
         at = url.find(kPlaceholder, at + target.size())) {
        url.replace(at, kPlaceholder.size(), target);
    }
    return url;
}

runtime::Result<UpdateInfo> parse_update_feed(std::string_view text) {
    Json feed = Json::parse(text, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) return runtime::fail("the feed is not a JSON object");
    UpdateInfo info;
    auto version = optional_text(feed, "version");
    auto url = optional_text(feed, "url");
    auto signature = optional_text(feed, "signature");
    if (!version || !url || !signature)
        return runtime::fail("the feed lacks \"version\", \"url\" or \"signature\"");
    info.version = *version;
    if (info.version.starts_with('v')) info.version.erase(0, 1);
    info.url = *url;
    info.signature = *signature;
    info.date = optional_text(feed, "pub_date");
    info.body = optional_text(feed, "notes");
    return info;
}

SelfUpdater::SelfUpdater(UpdaterSettings settings, std::shared_ptr<downloader::HttpClient> http,
                         std::filesystem::path executable)
    : settings_(std::move(settings)), http_(std::move(http)), executable_(std::move(executable)) {}

runtime::Result<std::optional<UpdateInfo>> SelfUpdater::check() {
    auto url = feed_url_for(settings_.endpoint, update_target());
    auto response = http_->get_body(url);
    if (response.result.outcome != downloader::HttpOutcome::completed) {
        return runtime::fail(kFeedErrorPrefix + response.result.error);
    }
    if (response.result.head->status != 200) {
        return runtime::fail(kFeedErrorPrefix + url + " answered " +
                             downloader::status_text(response.result.head->status));
    }
    auto info = parse_update_feed(response.body);
    if (!info) return runtime::fail(kFeedErrorPrefix + info.error());
    auto current = SemanticVersion::parse(settings_.current_version);
    auto offered = SemanticVersion::parse(info->version);
    if (!current) return runtime::fail(kFeedErrorPrefix + current.error());
    if (!offered) return runtime::fail(kFeedErrorPrefix + offered.error());
    if (*offered <= *current) return std::optional<UpdateInfo>();
    info->current_version = settings_.current_version;
    return std::optional<UpdateInfo>(std::move(*info));
}

runtime::Result<std::string> SelfUpdater::download(const UpdateInfo& update,
                                                   const DownloadObserver& observer) {
    // Key and signature are checked before any byte is fetched: a bad feed costs no download.
    auto key = decode_minisign_public_key(settings_.public_key);
    if (!key) return runtime::fail(kUpdateDownloadErrorPrefix + key.error());
    auto signature_file = base64_decode(update.signature);
    if (!signature_file)
        return runtime::fail(std::string(kSignatureErrorPrefix) + "the feed's signature is not Base64");
    auto signature = parse_minisign_signature(*signature_file);
    if (!signature) return runtime::fail(signature.error());

    std::string body;
    long status = 0;
    auto result = http_->stream_get(
        update.url, {},
        [&](const downloader::HttpHead& head) {
            status = head.status;
            if (head.status != 200) return false;
            if (observer.started) observer.started(head.content_length);
            return true;
        },
        [&](std::string_view chunk) {
            body.append(chunk);
            if (observer.chunk) observer.chunk(chunk.size());
            return true;
        });
    if (status != 0 && status != 200) {
        return runtime::fail(kUpdateDownloadErrorPrefix + update.url + " answered " +
                             downloader::status_text(status));
    }
    if (result.outcome != downloader::HttpOutcome::completed)
        return runtime::fail(kUpdateDownloadErrorPrefix + result.error);
    if (observer.finished) observer.finished();

    auto verified = verify_minisign(*key, *signature, body);
    if (!verified) return runtime::fail(verified.error());
    return body;
}

runtime::Status SelfUpdater::install(std::string_view verified_bytes) {
    struct stat info {};
    mode_t mode = 0755;
    if (::stat(executable_.c_str(), &info) == 0) mode = info.st_mode & 07777;
    auto written = write_file_atomically(executable_, verified_bytes, mode);
    if (!written) return runtime::fail(kUpdateInstallErrorPrefix + written.error());
    return {};
}

}  // namespace shell
