// Files whose MD5 this run already knows: each file an extraction wrote, digested while its bytes were
// written, each file the local inventory read, and the files an earlier verified run left on record.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "downloader/inventory/file_digests.h"

namespace downloader {

// A file as a digest record keeps it from one run to the next.
struct RememberedFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;  // status-change time: moved by every write, rename or metadata change
    std::string md5;              // 32 lowercase hex digits
    std::string sha256;           // 64 lowercase hex digits; "" when it was not taken
    bool operator==(const RememberedFile&) const = default;
};

using Md5Bytes = std::array<unsigned char, 16>;
using Sha256Bytes = std::array<unsigned char, 32>;

// A file confirmed in a run, its digests as bytes, as the digest record keeps them.
struct ConfirmedFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    Md5Bytes md5{};
    const Sha256Bytes* sha256 = nullptr;  // null when it was not taken
};

// Files are known by their inode, together with that inode's length and modification time at the moment the
// digest was taken (a written file: when it was renamed into place; a read file: unchanged across the read):
// a file replaced or changed since then no longer matches and is read again. A file remembered from an
// earlier run must also keep its status-change time, which no program can set back. Safe to use from several
// threads. Digests are held as bytes (48 a file with SHA-256); one that is not lower-case hex is not
// recorded, so its file is read again.
class KnownDigests {
  public:
    // Records the file described by `written` (fstat of the finished file, or lstat of a file read whole) as
    // holding bytes with digest `md5` (and `sha256`, when it was taken), and as confirmed in this run.
    void record(const struct stat& written, std::string md5, std::string sha256 = {});
    // Forgets whatever was recorded for the file described by `replaced` (a file about to be renamed over).
    void forget(const struct stat& replaced);
    // The recorded digest when `found` (lstat of a file met later) is a recorded file left as it was.
    std::optional<std::string> digest_of(const struct stat& found) const;
    // The same with the SHA-256 ("" when it was not taken).
    std::optional<FileDigests> digests_of(const struct stat& found) const;
    // The digests as bytes, as the record holds them; no SHA-256 when it was not taken.
    struct HeldDigests {
        Md5Bytes md5;
        std::optional<Sha256Bytes> sha256;
    };
    // The same, and the file confirmed as it is now, as `record` with those digests would: one look-up for a
    // file an inventory finds unchanged. With `need_sha256`, nothing (and nothing changed) unless its SHA-256
    // was recorded too.
    std::optional<HeldDigests> confirm(const struct stat& found, bool need_sha256);
    std::size_t size() const;

    // Takes on what an earlier run left on record; what this run records itself stays as it is.
    void remember(const std::vector<RememberedFile>& files);
    // The same for one file, its digests as bytes.
    void remember(const ConfirmedFile& file);
    // Everything this run recorded (earlier-run entries only once confirmed through `record`) whose status
    // changed before `changed_before_ns`, for the next run.
    std::vector<RememberedFile> confirmed(std::int64_t changed_before_ns) const;
    // The same, one file at a time, without a copy of them all.
    void for_each_confirmed(std::int64_t changed_before_ns,
                            const std::function<void(const ConfirmedFile&)>& visit) const;
    // Takes on every entry of `other` recorded in its run.
    void merge(const KnownDigests& other);
    // Gives each file recorded in this run without a SHA-256 the one `sha256_by_md5` pairs with its MD5. Only
    // for files whose bytes are already vouched for by other means (see vouch_for_unpacked_files).
    void attach_sha256(const std::unordered_map<std::string, std::string>& sha256_by_md5);

  private:
    struct Identity {
        std::uint64_t device;
        std::uint64_t inode;
        bool operator==(const Identity&) const = default;
    };
    struct IdentityHash {
        std::size_t operator()(const Identity& identity) const noexcept {
            return std::hash<std::uint64_t>{}(identity.inode * 0x9E3779B97F4A7C15ull ^ identity.device);
        }
    };
    struct Known {
        std::uint64_t size;
        std::int64_t modified_ns;
        std::int64_t changed_ns;
        Md5Bytes md5;
        Sha256Bytes sha256;
        bool has_sha256;
        bool from_earlier_run;
    };
    // `md5` and `sha256` ("" for none) as bytes; nothing when either is not lower-case hex of its length.
    static std::optional<Known> known(std::uint64_t size, std::int64_t modified_ns, std::int64_t changed_ns,
                                      std::string_view md5, std::string_view sha256, bool from_earlier_run);

    static Identity identity_of(const struct stat& status);
    // Whether `known` describes `found` as it is now.
    static bool matches(const Known& known, const struct stat& found);

    // The inventory's threads look files up at once: the files are spread over shards of their own lock, by
    // the top bits of their identity's hash (the maps' buckets take the low ones).
    static constexpr std::size_t kShards = 32;
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<Identity, Known, IdentityHash> files;
    };
    static std::size_t shard_index(const Identity& identity) { return IdentityHash{}(identity) >> 59; }
    Shard& shard_of(const Identity& identity) { return shards_[shard_index(identity)]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace downloader
