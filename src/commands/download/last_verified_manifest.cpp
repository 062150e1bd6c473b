// Saving, reading and checking the last verified manifest.
#include "commands/download/last_verified_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>

#include "commands/download/stored_copy_summary.h"
#include "commands/download/update_lock.h"
#include "downloader/inventory/digest_record.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/manifest/manifest_text.h"
#include "downloader/manifest/packed_source.h"
#include "downloader/manifest/signed_manifest.h"
#include "downloader/signing/content_signature.h"
#include "downloader/signing/content_trust.h"
#include "downloader/update/install_check.h"
#include "platform/folders.h"
#include "platform/record_file.h"
#include "platform/unique_fd.h"

namespace commands::download {
namespace fs = std::filesystem;
namespace {

std::string system_reason() {
    return std::strerror(errno);
}

// The records are the player's own: readable by no one else.
constexpr mode_t kRecordMode = 0600;

// True when `path` is a regular file holding exactly `bytes`; compared a block at a time, so a large record
// that is already current is neither held twice nor written and flushed again.
bool file_holds(const fs::path& path, std::string_view bytes) {
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) return false;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != bytes.size())
        return false;
    std::string block(std::min<std::size_t>(bytes.size(), 256 * 1024), '\0');
    while (!bytes.empty()) {
        ssize_t count = ::read(file.get(), block.data(), std::min(block.size(), bytes.size()));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        const auto length = static_cast<std::size_t>(count);
        if (bytes.substr(0, length) != std::string_view(block.data(), length)) return false;
        bytes.remove_prefix(length);
    }
    char extra = 0;
    return ::read(file.get(), &extra, 1) == 0;
}

// Compares the pieces it is handed with the bytes of a regular file, in order, stopping at the first
// difference; `holds` tells, once every piece was handed over, whether the file held exactly those bytes.
class FileComparison {
  public:
    explicit FileComparison(const fs::path& path)
        : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {
        struct stat info {};
        same_ = file_.get() >= 0 && ::fstat(file_.get(), &info) == 0 && S_ISREG(info.st_mode);
    }

    bool compare(std::string_view piece) {
        std::string block(std::min<std::size_t>(piece.size(), 256 * 1024), '\0');
        while (same_ && !piece.empty()) {
            ssize_t count = ::read(file_.get(), block.data(), std::min(block.size(), piece.size()));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                same_ = false;
                break;
            }
            const auto length = static_cast<std::size_t>(count);
            same_ = piece.substr(0, length) == std::string_view(block.data(), length);
            piece.remove_prefix(length);
        }
        return same_;
    }
    bool holds() {
        char extra = 0;
        return same_ && ::read(file_.get(), &extra, 1) == 0;
    }

  private:
    platform::UniqueFd file_;
    bool same_ = false;
};

}  // namespace

runtime::Status write_last_verified_manifest(const fs::path& data_dir, const downloader::Manifest& manifest) {
    auto fail = [](std::string reason) {
        return runtime::fail(std::string(kWriteLastVerifiedError) + reason);
    };
    std::error_code error;
    fs::create_directories(data_dir, error);
    if (error) return fail(error.message());

    const fs::path target = data_dir / kLastVerifiedManifestName;
    fs::path signature_target = target;
    signature_target += std::string(downloader::kSignatureSuffix);
    // A signed manifest is kept as the exact bytes its signature covers, the signature written first: a crash
    // between the two leaves a pair that fails verification, never an unsigned record that passes.
    // A launch with nothing to do finds the record as it would write it and leaves it alone.
    if (manifest.signed_source) {
        const auto& source = *manifest.signed_source;
        // The document comes a piece at a time: one held packed is never unpacked whole.
        const platform::RecordPieces document = [&](const std::function<bool(std::string_view)>& sink) {
            return downloader::each_document_piece(source, sink);
        };
        if (file_holds(signature_target, source.signature)) {
            FileComparison comparison(target);
            if (document([&](std::string_view piece) { return comparison.compare(piece); }) &&
                comparison.holds())
                return {};
        }
        if (auto saved = platform::replace_record_file(signature_target, source.signature, kRecordMode);
            !saved)
            return fail(saved.error());
        if (auto saved = platform::replace_record_file_in_pieces(target, document, kRecordMode); !saved)
            return fail(saved.error());
    } else {
        // Compact, in the map's order; the record states no SHA-256 of its own. Written and compared a piece
        // at a time: a large record is never held whole.
        auto produce = [&](const std::function<bool(std::string_view)>& sink) {
            return downloader::write_manifest_text(manifest, {}, sink);
        };
        FileComparison comparison(target);
        const auto compared = produce([&](std::string_view piece) { return comparison.compare(piece); });
        if (compared == downloader::TextOutcome::not_utf8) return fail("a name is not UTF-8");
        const bool current = compared == downloader::TextOutcome::complete && comparison.holds();
        if (!current) {
            bool not_utf8 = false;
            auto saved = platform::replace_record_file_in_pieces(
                target,
                [&](const std::function<bool(std::string_view)>& sink) {
                    const auto outcome = produce(sink);
                    not_utf8 = outcome == downloader::TextOutcome::not_utf8;
                    return outcome == downloader::TextOutcome::complete;
                },
                kRecordMode);
            if (!saved && not_utf8) return fail("a name is not UTF-8");
            if (!saved) return fail(saved.error());
        }
        if (::unlink(signature_target.c_str()) != 0 && errno != ENOENT) return fail(system_reason());
        if (current) return {};
    }
    platform::UniqueFd folder(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return {};
}

namespace {

// The stored copy's signature, verified over `document` before anything reads the document itself: a record
// edited on disk must not make an install look verified. Its expiry no longer matters; it was current when
// verified.
struct StoredSignature {
    downloader::ContentClaim claim;
    std::string text;
};

runtime::Result<StoredSignature> verify_stored_signature(const downloader::ContentTrust& trust,
                                                         const fs::path& target, std::string_view document) {
    fs::path signature_path = target;
    signature_path += std::string(downloader::kSignatureSuffix);
    auto signature = platform::read_record_file(signature_path, downloader::kMaxSignatureFileBytes);
    if (!signature) return runtime::fail(signature.error());
    std::optional<std::string_view> signature_text;
    if (*signature) signature_text = **signature;
    auto claim = downloader::verify_content_signature(trust, "the stored manifest", document, signature_text);
    if (!claim) return runtime::fail(claim.error());
    return StoredSignature{std::move(*claim), signature->value_or(std::string())};
}

}  // namespace

runtime::Result<std::optional<downloader::Manifest>> read_last_verified_manifest(const fs::path& data_dir) {
    auto fail = [](std::string reason) {
        return runtime::fail(std::string(kReadLastVerifiedError) + reason);
    };
    const fs::path target = data_dir / kLastVerifiedManifestName;
    auto text = platform::read_record_file(target, kLastVerifiedManifestMaxBytes);
    if (!text) return fail(text.error());
    if (!*text) return std::optional<downloader::Manifest>();

    const auto trust = downloader::content_trust();
    std::optional<StoredSignature> signature;
    if (trust->enabled()) {
        auto verified = verify_stored_signature(*trust, target, **text);
        if (!verified) return fail(verified.error());
        signature = std::move(*verified);
    }
    auto manifest = downloader::parse_manifest(**text);
    if (!manifest) return fail(manifest.error());
    if (signature) {
        auto accepted = downloader::accept_signed_manifest(
            *manifest, signature->claim, std::move(**text), std::move(signature->text),
            platform::platform_key(platform::active_platform()), std::nullopt);
        if (!accepted) return fail(accepted.error());
    }
    erase_if(manifest->files, [](const auto& item) { return downloader::is_hdmap_path(item.first); });
    return std::optional<downloader::Manifest>(std::move(*manifest));
}

runtime::Result<std::uint32_t> last_verified_signed_version(const fs::path& data_dir,
                                                            const downloader::ContentTrust& trust) {
    auto fail = [](std::string reason) {
        return runtime::fail(std::string(kReadLastVerifiedError) + reason);
    };
    const fs::path target = data_dir / kLastVerifiedManifestName;
    auto text = platform::read_record_file(target, kLastVerifiedManifestMaxBytes);
    if (!text) return fail(text.error());
    if (!*text || !trust.enabled()) return std::uint32_t{0};
    auto verified = verify_stored_signature(trust, target, **text);
    if (!verified) return fail(verified.error());
    // The copy was accepted with this claim, so it names a client version; anything else sets no floor.
    std::uint32_t version = 0;
    const std::string& subject = verified->claim.subject;
    auto [end, error] = std::from_chars(subject.data(), subject.data() + subject.size(), version);
    if (verified->claim.kind != "quorvin-client" || error != std::errc() ||
        end != subject.data() + subject.size())
        return fail("the stored signature names no client version");
    return version;
}

bool installed_client_matches_last_verified(const fs::path& data_dir, const fs::path& install_dir) {
    auto record = read_last_verified_manifest(data_dir);
    // A record without files would call any folder complete.
    if (!record || !*record || (*record)->files.empty()) return false;
    // Files left as the last verified run recorded them are taken on trust, as a launch takes them: a large
    // install is not read whole each time the page asks.
    downloader::KnownDigests known;
    downloader::remember_digest_record(data_dir / downloader::kDigestRecordName,
                                       downloader::digest_record_entry_cap((*record)->files.size()), known);
    return installed_client_matches(**record, install_dir, known);
}

bool installed_client_matches(const downloader::Manifest& verified, const fs::path& install_dir,
                              downloader::KnownDigests& known, downloader::FileMap* read) {
    if (verified.files.empty()) return false;
    std::error_code error;
    if (!fs::is_directory(install_dir, error)) return false;
    const bool sha256 = verified.sha256_required;
    downloader::FileMap local = downloader::read_local_files(install_dir, &known, sha256);
    const bool matches = downloader::is_up_to_date(verified.files, local, sha256);
    if (read) *read = std::move(local);
    return matches;
}

std::optional<std::uint64_t> last_verified_archive_size() {
    auto data_dir = platform::launcher_data_dir();
    if (!data_dir) return std::nullopt;
    auto summary = stored_copy_summary(*data_dir);
    if (!summary || !*summary) return std::nullopt;
    return (*summary)->archive_size;
}

bool check_installed_client() {
    // Another launcher updating the same folder leaves nothing to check yet.
    auto hold = hold_update_lock();
    if (!hold) return false;
    auto data_dir = platform::launcher_data_dir();
    auto install_dir = platform::client_install_dir();
    if (!data_dir || !install_dir) return false;
    return installed_client_matches_last_verified(*data_dir, *install_dir);
}

}  // namespace commands::download
