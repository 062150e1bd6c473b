// The in-run record of files and their digests.
#include "downloader/inventory/known_digests.h"

#include <utility>

#include "downloader/inventory/hex_text.h"

namespace downloader {
namespace {

// Keeps file digests in a hash map keyed by device and inode, split into shards that each have
// their own mutex. Entries arrive through `record` for this run or `remember` for an earlier one,
// and `matches` decides at each look-up whether an entry still describes the file. `confirm` turns
// an earlier-run entry into one of this run, which is what lets `for_each_confirmed` hand it on.
// Operations over the whole record lock one shard at a time, so under concurrent changes they give
// no single snapshot.
std::int64_t nanoseconds(const struct timespec& time) {
    // The seconds are widened before multiplying, so the product is computed in 64 bits: 2 s and 5
    // ns give 2,000,000,005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<KnownDigests::Known> KnownDigests::known(std::uint64_t size, std::int64_t modified_ns,
                                                       std::int64_t changed_ns, std::string_view md5,
                                                       std::string_view sha256, bool from_earlier_run) {
    Known known{size, modified_ns, changed_ns, {}, {}, !sha256.empty(), from_earlier_run};
    if (!hex_bytes(md5, known.md5)) return std::nullopt;
    // A malformed SHA-256 rejects the whole entry, even when the MD5 parsed; an empty one only
    // leaves `has_sha256` false.
    if (known.has_sha256 && !hex_bytes(sha256, known.sha256)) return std::nullopt;
    return known;
}

KnownDigests::Identity KnownDigests::identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

void KnownDigests::record(const struct stat& written, std::string md5, std::string sha256) {
    if (!S_ISREG(written.st_mode)) return;
    auto entry = known(static_cast<std::uint64_t>(written.st_size), nanoseconds(written.st_mtim),
                       nanoseconds(written.st_ctim), md5, sha256, false);
    const Identity identity = identity_of(written);
    Shard& shard = shard_of(identity);
    std::lock_guard lock(shard.mutex);
    // A digest that does not parse also removes the older entry, which could otherwise still match
    // by size and time and answer with an outdated digest.
    if (entry)
        shard.files.insert_or_assign(identity, *entry);
    else
        shard.files.erase(identity);
}

// Erases by identity alone, without comparing size or times; an unrecorded file is no error.
void KnownDigests::forget(const struct stat& replaced) {
    const Identity identity = identity_of(replaced);
    Shard& shard = shard_of(identity);
    std::lock_guard lock(shard.mutex);
    shard.files.erase(identity);
}

std::optional<std::string> KnownDigests::digest_of(const struct stat& found) const {
    auto digests = digests_of(found);
    if (!digests) return std::nullopt;
    return std::move(digests->md5);
}

bool KnownDigests::matches(const Known& known, const struct stat& found) {
    if (known.size != static_cast<std::uint64_t>(found.st_size) ||
        known.modified_ns != nanoseconds(found.st_mtim))
        return false;
    // Entries of this run tolerate a moved status-change time, so a rename or mode change after
    // recording does not force another read. Earlier-run entries need it equal to the nanosecond.
    return !known.from_earlier_run || known.changed_ns == nanoseconds(found.st_ctim);
}

std::optional<FileDigests> KnownDigests::digests_of(const struct stat& found) const {
    if (!S_ISREG(found.st_mode)) return std::nullopt;
    Known copy{};
    {
        const Identity identity = identity_of(found);
        const Shard& shard = shards_[shard_index(identity)];
        std::lock_guard lock(shard.mutex);
        auto known = shard.files.find(identity);
        if (known == shard.files.end() || !matches(known->second, found)) return std::nullopt;
        // Copied out so that the hex text is built after the lock is released, when another thread
        // may already be changing or erasing the entry.
        copy = known->second;
    }
    return FileDigests{hex_text(copy.md5), copy.has_sha256 ? hex_text(copy.sha256) : std::string()};
}

std::optional<KnownDigests::HeldDigests> KnownDigests::confirm(const struct stat& found, bool need_sha256) {
    if (!S_ISREG(found.st_mode)) return std::nullopt;
    Known copy{};
    {
        const Identity identity = identity_of(found);
        Shard& shard = shard_of(identity);
        std::lock_guard lock(shard.mutex);
        auto known = shard.files.find(identity);
        // All refusals come before the first assignment, so a failed call leaves the entry as it
        // was.
        if (known == shard.files.end() || !matches(known->second, found) ||
            (need_sha256 && !known->second.has_sha256))
            return std::nullopt;
        Known& entry = known->second;
        entry.size = static_cast<std::uint64_t>(found.st_size);
        entry.modified_ns = nanoseconds(found.st_mtim);
        // The status-change time may have moved since recording; the next run compares it exactly,
        // so the current value has to be stored.
        entry.changed_ns = nanoseconds(found.st_ctim);
        entry.from_earlier_run = false;
        copy = entry;
    }
    HeldDigests digests{copy.md5, std::nullopt};
    if (copy.has_sha256) digests.sha256 = copy.sha256;
    return digests;
}

std::size_t KnownDigests::size() const {
    std::size_t count = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        count += shard.files.size();
    }
    return count;
}

void KnownDigests::remember(const std::vector<RememberedFile>& files) {
    for (const RememberedFile& file : files) {
        if (auto entry = known(file.size, file.modified_ns, file.changed_ns, file.md5, file.sha256, true)) {
            const Identity identity{file.device, file.inode};
            Shard& shard = shard_of(identity);
            std::lock_guard lock(shard.mutex);
            // `try_emplace` keeps an entry that is already there, so among duplicates in `files`
            // the first valid one wins.
            shard.files.try_emplace(identity, *entry);
        }
    }
}

void KnownDigests::remember(const ConfirmedFile& file) {
    Known entry{file.size, file.modified_ns, file.changed_ns, file.md5, {}, file.sha256 != nullptr, true};
    // The SHA-256 is copied, so the caller's pointer need only stay valid during this call.
    if (file.sha256) entry.sha256 = *file.sha256;
    const Identity identity{file.device, file.inode};
    Shard& shard = shard_of(identity);
    std::lock_guard lock(shard.mutex);
    shard.files.try_emplace(identity, entry);
}

std::vector<RememberedFile> KnownDigests::confirmed(std::int64_t changed_before_ns) const {
    std::vector<RememberedFile> files;
    // The visited SHA-256 pointer leads into the locked map, so it is turned into text inside the
    // callback.
    for_each_confirmed(changed_before_ns, [&](const ConfirmedFile& file) {
        files.push_back({file.device, file.inode, file.size, file.modified_ns, file.changed_ns,
                         hex_text(file.md5), file.sha256 ? hex_text(*file.sha256) : std::string()});
    });
    return files;
}

void KnownDigests::for_each_confirmed(std::int64_t changed_before_ns,
                                      const std::function<void(const ConfirmedFile&)>& visit) const {
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [identity, known] : shard.files) {
            // The limit is exclusive: with 1000, a file changed at 999 is visited and one changed
            // at 1000 is not.
            if (known.from_earlier_run || known.changed_ns >= changed_before_ns) continue;
            // `visit` runs with the shard's mutex held, so it must not call back into this object:
            // the mutex is not recursive.
            visit({identity.device, identity.inode, known.size, known.modified_ns, known.changed_ns,
                   known.md5, known.has_sha256 ? &known.sha256 : nullptr});
        }
    }
}

void KnownDigests::merge(const KnownDigests& other) {
    // Merging with itself would lock the same mutex twice.
    if (&other == this) return;
    // A file falls in the same shard of both.
    for (std::size_t index = 0; index < kShards; ++index) {
        Shard& shard = shards_[index];
        const Shard& theirs = other.shards_[index];
        // Taking both locks through one `scoped_lock` avoids deadlock when two records are merged
        // into each other at once.
        std::scoped_lock lock(shard.mutex, theirs.mutex);
        for (const auto& [identity, known] : theirs.files) {
            if (!known.from_earlier_run) shard.files.insert_or_assign(identity, known);
        }
    }
}

void KnownDigests::attach_sha256(const std::unordered_map<std::string, std::string>& sha256_by_md5) {
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (auto& [identity, known] : shard.files) {
            if (known.from_earlier_run || known.has_sha256) continue;
            // The look-up key is lower-case hex, so upper-case keys in the map never pair. If the
            // paired text is malformed, `has_sha256` stays false and the partly filled bytes are
            // not used.
            if (auto paired = sha256_by_md5.find(hex_text(known.md5)); paired != sha256_by_md5.end())
                known.has_sha256 = hex_bytes(paired->second, known.sha256);
        }
    }
}

}  // namespace downloader
