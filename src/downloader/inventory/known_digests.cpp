// The in-run record of files and their digests.
#include "downloader/inventory/known_digests.h"

#include <utility>

namespace downloader {
namespace {

std::int64_t modified_ns(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

}  // namespace

KnownDigests::Identity KnownDigests::identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

void KnownDigests::record(const struct stat& written, std::string md5) {
    if (!S_ISREG(written.st_mode)) return;
    std::lock_guard lock(mutex_);
    files_.insert_or_assign(identity_of(written), Written{static_cast<std::uint64_t>(written.st_size),
                                                          modified_ns(written), std::move(md5)});
}

void KnownDigests::forget(const struct stat& replaced) {
    std::lock_guard lock(mutex_);
    files_.erase(identity_of(replaced));
}

std::optional<std::string> KnownDigests::digest_of(const struct stat& found) const {
    if (!S_ISREG(found.st_mode)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto known = files_.find(identity_of(found));
    if (known == files_.end()) return std::nullopt;
    if (known->second.size != static_cast<std::uint64_t>(found.st_size) ||
        known->second.modified_ns != modified_ns(found)) {
        return std::nullopt;
    }
    return known->second.md5;
}

std::size_t KnownDigests::size() const {
    std::lock_guard lock(mutex_);
    return files_.size();
}

}  // namespace downloader
