// The stored copy's summary, kept with the identity of the files it came from.
#include "commands/download/stored_copy_summary.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include "commands/download/last_verified_manifest.h"
#include "downloader/signing/content_signature.h"
#include "downloader/signing/content_trust.h"

namespace commands::download {
namespace fs = std::filesystem;
namespace {

// A file as it is on disk; `exists` false for a missing one.
struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    // Moves on even when a file's modification time is set back to an earlier value, so such a
    // rewrite still shows.
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const fs::path& path) {
    struct stat status {};
    // Looks at a link itself, not its target. Any failure gives the default identity, so two
    // failed looks compare equal.
    if (::lstat(path.c_str(), &status) != 0) return {};
    auto nanoseconds = [](const struct timespec& time) {
        // One count of nanoseconds: 5 s and 20 ns become 5'000'000'020.
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return {true,
            static_cast<std::uint64_t>(status.st_dev),
            static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),
            nanoseconds(status.st_mtim),
            nanoseconds(status.st_ctim)};
}

struct CopyIdentity {
    fs::path data_dir;
    FileIdentity document;
    FileIdentity signature;
    // Held, so that another trust set later cannot take its address.
    std::shared_ptr<const downloader::ContentTrust> trust;
    // The trust is compared by pointer, not by content: another object with equal keys counts as a
    // change.
    bool operator==(const CopyIdentity&) const = default;
};

CopyIdentity identity_of_copy(const fs::path& data_dir) {
    const fs::path document = data_dir / kLastVerifiedManifestName;
    fs::path signature = document;
    signature += std::string(downloader::kSignatureSuffix);
    return {data_dir, identity_of(document), identity_of(signature), downloader::content_trust()};
}

struct KeptSummary {
    std::mutex mutex;
    // Empty until a first answer is kept. Once set, an empty `summary` is itself an answer: there
    // is no stored copy.
    std::optional<CopyIdentity> identity;
    std::optional<StoredCopySummary> summary;
};

KeptSummary& kept_summary() {
    static KeptSummary kept;
    return kept;
}

}  // namespace

runtime::Result<std::optional<StoredCopySummary>> stored_copy_summary(const fs::path& data_dir,
                                                                      std::int64_t settled_before_ns) {
    KeptSummary& kept = kept_summary();
    // Taken before the read, so that a change during it shows in the second look below.
    const CopyIdentity before = identity_of_copy(data_dir);
    {
        // Released before the read: callers that miss together each read the copy, and none waits
        // for another's read.
        std::lock_guard lock(kept.mutex);
        if (kept.identity && *kept.identity == before) return kept.summary;
    }
    auto record = read_last_verified_manifest(data_dir);
    if (!record) return runtime::fail(record.error());
    std::optional<StoredCopySummary> summary;
    if (*record) summary = StoredCopySummary{(*record)->version, (*record)->archive.size};
    // Frees the full record early; the two numbers are already copied out.
    record->reset();
    // Strictly before: with a limit of 1'000, a change at 999 is settled and one at 1'000 is not.
    // A missing file has time 0, so its absence can be kept too.
    const bool settled =
        before.document.changed_ns < settled_before_ns && before.signature.changed_ns < settled_before_ns;
    // If either test fails, the answer is still returned, and the next call reads again.
    if (settled && identity_of_copy(data_dir) == before) {
        std::lock_guard lock(kept.mutex);
        kept.identity = before;
        kept.summary = summary;
    }
    return summary;
}

}  // namespace commands::download
