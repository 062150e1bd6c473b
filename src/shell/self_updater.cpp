// Feed check, verified download and executable replacement.
#include "shell/self_updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "downloader/signing/minisign.h"
#include "shell/semantic_version.h"

namespace shell {
namespace {

using Json = nlohmann::json;

// Takes an update from the feed to a replaced executable in three steps. SelfUpdater::check reads
// the feed and compares versions; download judges the signed comment, streams the file to a
// temporary name beside the executable and verifies its digest; install renames that file over the
// executable. A VerifiedUpdate carries the file between the last two steps and deletes it if the
// install never happens. The size limits, the stop reasons and the HTTP status are collected
// inside the transfer callbacks and judged once the transfer has ended.
std::optional<std::string> optional_text(const Json& feed, const char* key) {
    auto found = feed.find(key);
    if (found == feed.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Loops because write may take only part of the bytes; the view shrinks by what was accepted until
// it is empty. A call interrupted by a signal (EINTR) wrote nothing and is repeated with the same
// bytes.
runtime::Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return runtime::fail(std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Never empty: a transfer that stopped without a reason from the HTTP library still says so.
std::string transfer_failure(const downloader::HttpStreamResult& result) {
    if (!result.error.empty()) return result.error;
    return result.outcome == downloader::HttpOutcome::body_failed ? "the connection broke off"
                                                                  : "the request did not complete";
}

// At most 80 characters of outside text in an error, control characters shown as '?'.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Without the cast, the bytes of non-ASCII UTF-8 text would be negative where char is signed
    // and would all turn into '?'.
    for (char c : text.substr(0, 80)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    if (text.size() > 80) out += "...";
    return out + "\"";
}

}  // namespace

std::uint64_t default_max_update_bytes() {
    return LAUNCHER_MAX_UPDATE_BYTES;
}

std::string release_comment(std::string_view version, std::string_view target) {
    return "quorvin-launcher " + std::string(version) + " " + std::string(target);
}

runtime::Status check_release_comment(std::string_view trusted_comment, std::string_view offered_version,
                                      std::string_view current_version, std::string_view target) {
    constexpr std::string_view kProduct = "quorvin-launcher ";
    auto shape_error = [&] {
        return runtime::fail(kUpdateRefusedPrefix + std::string("the signed comment ") +
                             quoted(trusted_comment) +
                             " is not of the form \"quorvin-launcher <version> <target>\"");
    };
    if (!trusted_comment.starts_with(kProduct)) return shape_error();
    // For a comment that goes on with "1.4.0 linux", the space is at index 5, so the version is
    // "1.4.0" and the target "linux". A second space, whether doubled or trailing, ends up in the
    // target part and is refused below.
    auto rest = trusted_comment.substr(kProduct.size());
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return shape_error();
    auto version = rest.substr(0, space);
    auto signed_target = rest.substr(space + 1);
    if (version.empty() || signed_target.empty() || signed_target.find(' ') != std::string_view::npos)
        return shape_error();
    for (char c : trusted_comment) {
        if (static_cast<unsigned char>(c) < 0x20) return shape_error();
    }
    auto parsed = SemanticVersion::parse(version);
    // SemanticVersion::parse accepts a leading 'v', so the signed form, which has none, needs this
    // extra test.
    if (!parsed || version.starts_with('v')) return shape_error();
    // Compared as text, which is stricter than rank: "1.4.0+a" and "1.4.0+b" rank equal but do not
    // match here.
    if (version != offered_version) {
        return runtime::fail(kUpdateRefusedPrefix + std::string("the file is signed as version ") +
                             quoted(version) + ", but the feed offers " + quoted(offered_version));
    }
    auto current = SemanticVersion::parse(current_version);
    if (!current) return runtime::fail(kUpdateRefusedPrefix + current.error());
    // Uses the signed version, so an older release with a valid signature cannot replace a newer
    // launcher. An equal rank is refused as well.
    if (*parsed <= *current) {
        return runtime::fail(kUpdateRefusedPrefix + std::string("the signed version ") + quoted(version) +
                             " does not rank above the running version " + quoted(current_version));
    }
    if (signed_target != target) {
        return runtime::fail(kUpdateRefusedPrefix + std::string("the file is signed for ") +
                             quoted(signed_target) + ", but this launcher runs on " + quoted(target));
    }
    return {};
}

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
    // The search resumes behind the inserted text, so a target that itself contained the
    // placeholder could not make the loop run forever.
    for (auto at = url.find(kPlaceholder); at != std::string::npos;
         at = url.find(kPlaceholder, at + target.size())) {
        url.replace(at, kPlaceholder.size(), target);
    }
    return url;
}

runtime::Result<UpdateInfo> parse_update_feed(std::string_view text) {
    // The last argument turns exceptions off: malformed text yields a discarded value, which the
    // next line tests.
    Json feed = Json::parse(text, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) return runtime::fail("the feed is not a JSON object");
    UpdateInfo info;
    auto version = optional_text(feed, "version");
    auto url = optional_text(feed, "url");
    auto signature = optional_text(feed, "signature");
    if (!version || !url || !signature)
        return runtime::fail("the feed lacks \"version\", \"url\" or \"signature\"");
    info.version = *version;
    // "v1.4.0" becomes "1.4.0", because check_release_comment later compares this text with the
    // signed version character by character.
    if (info.version.starts_with('v')) info.version.erase(0, 1);
    info.url = *url;
    info.signature = *signature;
    // The date and notes are optional: a missing key or a value that is not a string leaves them
    // unset and does not fail the feed.
    info.date = optional_text(feed, "pub_date");
    info.body = optional_text(feed, "notes");
    return info;
}

// Deletes the file already held before taking over the other one; without the self-check, a
// self-move would delete its own file. The source is left empty, so its destructor removes
// nothing.
VerifiedUpdate& VerifiedUpdate::operator=(VerifiedUpdate&& other) noexcept {
    if (this != &other) {
        if (!file_.empty()) ::unlink(file_.c_str());
        file_ = std::exchange(other.file_, {});
    }
    return *this;
}

VerifiedUpdate::~VerifiedUpdate() {
    if (!file_.empty()) ::unlink(file_.c_str());
}

SelfUpdater::SelfUpdater(UpdaterSettings settings, std::shared_ptr<downloader::HttpClient> http,
                         std::filesystem::path executable)
    : settings_(std::move(settings)), http_(std::move(http)), executable_(std::move(executable)) {}

// Root passes every permission check, so a folder that belongs to someone else (/usr/bin to a player running
// as root) counts as the system's too.
bool SelfUpdater::can_replace_executable() const {
    // A bare file name has an empty parent path, which stands for the current directory.
    auto folder = executable_.parent_path().empty() ? std::filesystem::path(".") : executable_.parent_path();
    struct stat info {};
    // The folder is tested, not the executable, because creating the temporary file and renaming
    // it both change the folder's entries.
    return ::stat(folder.c_str(), &info) == 0 && info.st_uid == ::geteuid() &&
           ::access(folder.c_str(), W_OK) == 0;
}

runtime::Result<std::optional<UpdateInfo>> SelfUpdater::check() {
    if (!settings_.enabled) return std::optional<UpdateInfo>();
    auto url = feed_url_for(settings_.endpoint, update_target());
    std::string body;
    long status = 0;
    bool too_long = false;
    auto result = http_->stream_get(
        url, {},
        [&](const downloader::HttpHead& head) {
            status = head.status;
            // A declared length over the limit ends the transfer before the body is read; an
            // undeclared one is caught chunk by chunk below.
            if (head.content_length && *head.content_length > kMaxUpdateFeedBytes) too_long = true;
            return status == 200 && !too_long;
        },
        [&](std::string_view chunk) {
            // The body never grows past the limit, so this subtraction cannot wrap. With 65000
            // bytes held, a chunk of 536 still fits and one of 537 is refused.
            if (chunk.size() > kMaxUpdateFeedBytes - body.size()) {
                too_long = true;
                return false;
            }
            body.append(chunk);
            return true;
        });
    // Status and size come before the transfer's outcome, because a callback that returned false
    // also ended the transfer and the outcome alone would not say why. A status of 0 means that no
    // response head arrived, which is left to the outcome check.
    if (status != 0 && status != 200) {
        return runtime::fail(kFeedErrorPrefix + url + " answered " + downloader::status_text(status));
    }
    if (too_long) {
        return runtime::fail(std::string(kFeedErrorPrefix) + "the feed is larger than " +
                             std::to_string(kMaxUpdateFeedBytes) + " bytes");
    }
    if (result.outcome != downloader::HttpOutcome::completed)
        return runtime::fail(kFeedErrorPrefix + transfer_failure(result));
    auto info = parse_update_feed(body);
    if (!info) return runtime::fail(kFeedErrorPrefix + info.error());
    auto current = SemanticVersion::parse(settings_.current_version);
    auto offered = SemanticVersion::parse(info->version);
    if (!current) return runtime::fail(kFeedErrorPrefix + current.error());
    if (!offered) return runtime::fail(kFeedErrorPrefix + offered.error());
    // Build metadata does not count in the ranking, so an offered "1.4.0+b" is no update for a
    // running "1.4.0".
    if (*offered <= *current) return std::optional<UpdateInfo>();
    info->current_version = settings_.current_version;
    info->system_managed = !can_replace_executable();
    return std::optional<UpdateInfo>(std::move(*info));
}

runtime::Result<VerifiedUpdate> SelfUpdater::download(const UpdateInfo& update,
                                                      const DownloadObserver& observer) {
    // A launcher installed for the whole system is updated by the system, never by itself.
    if (!settings_.enabled || !can_replace_executable())
        return runtime::fail(std::string(kUpdateRefusedPrefix) + kUpdatesFromSystemText);
    // Key, signature and trusted comment are judged before any byte is fetched: a refused update costs no
    // download and writes nothing.
    auto key = downloader::decode_minisign_public_key(settings_.public_key);
    if (!key) return runtime::fail(kUpdateDownloadErrorPrefix + key.error());
    auto signature_file = downloader::base64_decode(update.signature);
    if (!signature_file)
        return runtime::fail(std::string(downloader::kSignatureErrorPrefix) +
                             "the feed's signature is not Base64");
    auto signature = downloader::parse_minisign_signature(*signature_file);
    if (!signature) return runtime::fail(signature.error());
    // Must pass before check_release_comment: until then the version and target in the comment are
    // not proven to come from the key's owner.
    if (auto comment = downloader::verify_trusted_comment(*key, *signature); !comment)
        return runtime::fail(comment.error());
    if (auto release = check_release_comment(signature->trusted_comment, update.version,
                                             settings_.current_version, update_target());
        !release) {
        return runtime::fail(release.error());
    }

    auto folder = executable_.parent_path().empty() ? std::filesystem::path(".") : executable_.parent_path();
    // The temporary file shares the executable's folder because rename works only within one file
    // system. mkostemp replaces the six X's in place, so `temp` holds the real name only after the
    // call.
    std::string temp = (folder / ("." + executable_.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return runtime::fail(std::string(kUpdateDownloadErrorPrefix) + "cannot create a temporary file in " +
                             folder.string() + ": " + std::strerror(errno));
    }
    // Owns the file from here on, so each early return below deletes it. It is declared before
    // `closer`, so the descriptor is closed first and the file is removed afterwards.
    VerifiedUpdate pending{std::filesystem::path(temp)};
    struct Closer {
        // A reference, so that setting `fd` to -1 further down also disarms this destructor.
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};

    crypto_generichash_state digest_state;
    // An unkeyed digest of the length minisign signs, updated chunk by chunk, so the download is
    // neither held in memory nor read back.
    crypto_generichash_init(&digest_state, nullptr, 0, downloader::MinisignDigest{}.size());
    const std::uint64_t limit = settings_.max_download_bytes;
    std::uint64_t received = 0;
    std::string stopped;
    long status = 0;
    auto result = http_->stream_get(
        update.url, {},
        [&](const downloader::HttpHead& head) {
            status = head.status;
            if (head.status != 200) return false;
            if (head.content_length && *head.content_length > limit) {
                stopped = "the update declares " + std::to_string(*head.content_length) +
                          " bytes, more than the limit of " + std::to_string(limit) + " bytes";
                return false;
            }
            if (observer.started) observer.started(head.content_length);
            return true;
        },
        [&](std::string_view chunk) {
            // The declared length may be absent or wrong, so the bytes that arrive are counted
            // too. `received` never passes `limit`, so the subtraction cannot wrap.
            if (chunk.size() > limit - received) {
                stopped = "the update is larger than the limit of " + std::to_string(limit) + " bytes";
                return false;
            }
            received += chunk.size();
            if (auto written = write_all(fd, chunk); !written) {
                stopped = "cannot write " + temp + ": " + written.error();
                return false;
            }
            // Digested only after the chunk was written in full, so the digest covers the same
            // bytes in the same order as the file.
            crypto_generichash_update(&digest_state, reinterpret_cast<const unsigned char*>(chunk.data()),
                                      chunk.size());
            if (observer.chunk) observer.chunk(chunk.size());
            return true;
        });
    if (status != 0 && status != 200) {
        return runtime::fail(kUpdateDownloadErrorPrefix + update.url + " answered " +
                             downloader::status_text(status));
    }
    // A reason recorded by a callback goes before the transfer's outcome, which would only show
    // that the transfer stopped.
    if (!stopped.empty()) return runtime::fail(kUpdateDownloadErrorPrefix + stopped);
    if (result.outcome != downloader::HttpOutcome::completed)
        return runtime::fail(kUpdateDownloadErrorPrefix + transfer_failure(result));
    // Marks the end of the transfer only: flushing, the signature check and closing can still fail
    // after this report.
    if (observer.finished) observer.finished();
    // The contents must reach the disk before install renames the file; otherwise a crash could
    // leave the executable's name on incomplete data.
    if (::fsync(fd) != 0)
        return runtime::fail(std::string(kUpdateDownloadErrorPrefix) + "cannot flush " + temp + ": " +
                             std::strerror(errno));

    downloader::MinisignDigest digest{};
    crypto_generichash_final(&digest_state, digest.data(), digest.size());
    if (auto verified = downloader::verify_minisign_digest(*key, *signature, digest); !verified)
        return runtime::fail(verified.error());
    // Some file systems report a failed write only on close, so the result counts. `fd` becomes -1
    // on both paths, because a second close could hit a descriptor that has since been given the
    // same number.
    if (::close(fd) != 0) {
        fd = -1;
        return runtime::fail(std::string(kUpdateDownloadErrorPrefix) + "cannot close " + temp + ": " +
                             std::strerror(errno));
    }
    fd = -1;
    return pending;
}

// A failure before or at the rename leaves `update` holding its file, so the caller may try again
// or let it be deleted.
runtime::Status SelfUpdater::install(VerifiedUpdate& update) {
    if (update.file().empty())
        return runtime::fail(std::string(kUpdateInstallErrorPrefix) + "the update was already installed");
    struct stat info {};
    mode_t mode = 0755;
    // mkostemp creates the file readable and writable by its owner only, so it could not be run
    // without a new mode. The mask keeps the nine permission bits and drops set-user-ID and the
    // like; 0755 serves when the executable cannot be examined.
    if (::stat(executable_.c_str(), &info) == 0) mode = info.st_mode & 0777;
    if (::chmod(update.file().c_str(), mode) != 0) {
        return runtime::fail(std::string(kUpdateInstallErrorPrefix) + "cannot set the permissions of " +
                             update.file().string() + ": " + std::strerror(errno));
    }
    // The rename swaps the name in one step, so the path leads to either the old launcher or the
    // new one. The running process keeps using the old file.
    if (::rename(update.file().c_str(), executable_.c_str()) != 0) {
        return runtime::fail(std::string(kUpdateInstallErrorPrefix) + "cannot replace " +
                             executable_.string() + ": " + std::strerror(errno));
    }
    // Empties the path, which is how a second install of the same update is recognised.
    update.release();
    // The rename itself must reach the disk too.
    auto folder = executable_.parent_path().empty() ? std::filesystem::path(".") : executable_.parent_path();
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The executable is already replaced at this point, so a folder that cannot be opened does not
    // turn the result into a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace shell
