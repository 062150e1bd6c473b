// Files whose MD5 this run already knows: each file an extraction wrote, digested while its bytes were
// written, and each file the local inventory read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace downloader {

// Files are known by their inode, together with that inode's length and modification time at the moment the
// digest was taken (a written file: when it was renamed into place; a read file: unchanged across the read):
// a file replaced or changed since then no longer matches and is read again. Kept in memory for one run only;
// the digests are never stored. Safe to use from several threads.
class KnownDigests {
  public:
    // Records the file described by `written` (fstat of the finished file, or lstat of a file read whole) as
    // holding bytes with digest `md5`.
    void record(const struct stat& written, std::string md5);
    // Forgets whatever was recorded for the file described by `replaced` (a file about to be renamed over).
    void forget(const struct stat& replaced);
    // The recorded digest when `found` (lstat of a file met later) is a recorded file left as it was written.
    std::optional<std::string> digest_of(const struct stat& found) const;
    std::size_t size() const;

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
    struct Written {
        std::uint64_t size;
        std::int64_t modified_ns;
        std::string md5;
    };

    static Identity identity_of(const struct stat& status);

    mutable std::mutex mutex_;
    std::unordered_map<Identity, Written, IdentityHash> files_;
};

}  // namespace downloader
