// The digest record: an 8-byte header, then one fixed-size entry per file in this machine's byte order. The
// first form keeps each file's MD5; the second, written once some file has a SHA-256 on record, keeps the
// SHA-256 after it (all zero bytes for a file without one). Both are read.
#include "downloader/inventory/digest_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <span>
#include <string>

#include "downloader/files/folder_handle.h"
#include "downloader/inventory/hex_text.h"

namespace downloader {
namespace {

// Saves the digests of confirmed files in a binary record and loads them again. Both loading
// functions go through visit_digest_record, which checks file type, size and header and reads the
// whole body before it hands out an entry. The writer first looks over the confirmed files to
// choose the form, then streams the entries to a temporary file and renames it. The put calls and
// the take calls must keep the same field order, since nothing in an entry names its fields.
constexpr std::string_view header = "QLDIGST1";
constexpr std::string_view header_with_sha256 = "QLDIGST2";
constexpr std::size_t digest_bytes = 16;
constexpr std::size_t sha256_bytes = 32;
// Five 8-byte numbers and the MD5 make 56 bytes; with the SHA-256 an entry is 88. The reader
// derives the number of entries from these sizes, so they belong to the format that the header
// names.
constexpr std::size_t entry_bytes = 5 * 8 + digest_bytes;
constexpr std::size_t entry_bytes_with_sha256 = entry_bytes + sha256_bytes;

template <typename T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Copies a value out and moves `at` past it. There is no bounds check: the caller must know that
// sizeof(T) bytes remain, which visit_digest_record settles by accepting whole entries only.
template <typename T>
T take(const char*& at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    at += sizeof(T);
    return value;
}

bool read_exactly(int fd, char* into, std::size_t length) {
    while (length > 0) {
        const ssize_t got = ::read(fd, into, length);
        if (got < 0 && errno == EINTR) continue;
        // End of file before `length` bytes is a failure too, so a record that shrank after its
        // size was taken is refused.
        if (got <= 0) return false;
        into += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::int64_t settled_time_ns() {
    ::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With the clock at 100.5 s this gives 98'500'000'000.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - kDigestRecordSettleNs;
}

std::size_t digest_record_entry_cap(std::size_t listed_files) {
    // 100 listed files allow 2 * 100 + 1024 = 1224 entries.
    return 2 * listed_files + kDigestRecordSpareEntries;
}

namespace {

// Calls `visit` for each entry of a usable record (see read_digest_record), after the whole record was read
// and found well-formed; false, with nothing visited, for a record that is not usable.
bool visit_digest_record(const std::filesystem::path& file, std::size_t max_entries,
                         const std::function<void(const ConfirmedFile&)>& visit) {
    UniqueFd record{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (record.get() < 0) return false;
    struct stat status {};
    if (::fstat(record.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const auto length = static_cast<std::uint64_t>(status.st_size);
    // The size is bounded before the body is allocated, and the lower bound keeps length -
    // header.size() from wrapping around.
    if (length < header.size() || length > kDigestRecordMaxBytes) return false;
    std::string first(header.size(), '\0');
    if (!read_exactly(record.get(), first.data(), first.size())) return false;
    const bool with_sha256 = first == header_with_sha256;
    if (!with_sha256 && first != header) return false;
    const std::size_t entry_size = with_sha256 ? entry_bytes_with_sha256 : entry_bytes;
    // A length of 120 leaves 112 bytes after the header: two entries of 56, but no whole number of
    // 88, so the same length under the second header is refused. A bare header passes as a record
    // without entries.
    if ((length - header.size()) % entry_size != 0 || (length - header.size()) / entry_size > max_entries)
        return false;
    std::string bytes(static_cast<std::size_t>(length - header.size()), '\0');
    if (!read_exactly(record.get(), bytes.data(), bytes.size())) return false;

    constexpr Sha256Bytes no_sha256{};
    // Entries point into this one buffer, which the next round overwrites, so `visit` must not
    // keep the pointer.
    Sha256Bytes sha256{};
    for (const char* at = bytes.data(); at < bytes.data() + bytes.size();) {
        ConfirmedFile entry;
        entry.device = take<std::uint64_t>(at);
        entry.inode = take<std::uint64_t>(at);
        entry.size = take<std::uint64_t>(at);
        entry.modified_ns = take<std::int64_t>(at);
        entry.changed_ns = take<std::int64_t>(at);
        std::memcpy(entry.md5.data(), at, digest_bytes);
        at += digest_bytes;
        if (with_sha256) {
            std::memcpy(sha256.data(), at, sha256_bytes);
            at += sha256_bytes;
            if (sha256 != no_sha256) entry.sha256 = &sha256;
        }
        visit(entry);
    }
    return true;
}

}  // namespace

std::vector<RememberedFile> read_digest_record(const std::filesystem::path& file, std::size_t max_entries) {
    std::vector<RememberedFile> files;
    const bool usable = visit_digest_record(file, max_entries, [&files](const ConfirmedFile& entry) {
        files.push_back({entry.device, entry.inode, entry.size, entry.modified_ns, entry.changed_ns,
                         hex_text(entry.md5), entry.sha256 ? hex_text(*entry.sha256) : std::string()});
    });
    if (!usable) return {};
    return files;
}

void remember_digest_record(const std::filesystem::path& file, std::size_t max_entries, KnownDigests& known) {
    // The result needs no check: an unusable record visits nothing and so leaves `known` as it
    // was.
    visit_digest_record(file, max_entries, [&known](const ConfirmedFile& entry) { known.remember(entry); });
}

runtime::Status write_digest_record(const std::filesystem::path& file, const KnownDigests& known,
                                    std::int64_t changed_before_ns) {
    auto fail = [](std::string reason) {
        return runtime::fail(std::string(kSaveDigestRecordError) + reason);
    };
    bool with_sha256 = false;
    // One file with a SHA-256 puts the whole record in the larger form, since all entries share
    // one size. This has to be settled before the header goes out.
    known.for_each_confirmed(changed_before_ns, [&](const ConfirmedFile& entry) {
        if (entry.sha256) with_sha256 = true;
    });
    const std::size_t entry_size = with_sha256 ? entry_bytes_with_sha256 : entry_bytes;

    std::filesystem::path temporary = file;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    {
        // O_EXCL accepts only a file created by this call, which is why a leftover temporary is
        // unlinked first.
        UniqueFd out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (out.get() < 0) return fail(std::strerror(errno));
        // Entries go out a block at a time, so the record is never held whole beside what the run knows.
        constexpr std::size_t block_bytes = 256 * 1024;
        std::string block(with_sha256 ? header_with_sha256 : header);
        block.reserve(block_bytes + entry_size);
        std::uint64_t total = block.size();
        bool written = true;
        known.for_each_confirmed(changed_before_ns, [&](const ConfirmedFile& entry) {
            // After a failed write the remaining visits do nothing. Entries that would pass the
            // limit are left out, which keeps the record within the size visit_digest_record
            // accepts.
            if (!written || total + entry_size > kDigestRecordMaxBytes) return;
            put(block, entry.device);
            put(block, entry.inode);
            put(block, entry.size);
            put(block, entry.modified_ns);
            put(block, entry.changed_ns);
            block.append(reinterpret_cast<const char*>(entry.md5.data()), entry.md5.size());
            if (with_sha256) {
                if (entry.sha256)
                    block.append(reinterpret_cast<const char*>(entry.sha256->data()), entry.sha256->size());
                else
                    block.append(sha256_bytes, '\0');
            }
            total += entry_size;
            if (block.size() >= block_bytes) {
                written = write_all(out.get(), block);
                block.clear();
            }
        });
        // Writes the last, partly filled block; without any entries that is the header alone.
        if (!written || !write_all(out.get(), block)) {
            std::string reason = std::strerror(errno);
            ::unlink(temporary.c_str());
            return fail(reason);
        }
    }
    // The temporary lies in the same folder, so the rename replaces the old record in one step: a
    // reader opens either the old one or the new one, and a failure before this point leaves the
    // old one in place.
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        std::string reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        return fail(reason);
    }
    return {};
}

}  // namespace downloader
