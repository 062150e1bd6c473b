// Streams a file through MD5 (and SHA-256 when asked) with read(2) and one fixed buffer.
#include "downloader/inventory/hash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "downloader/inventory/md5.h"
#include "downloader/inventory/sha256.h"

namespace downloader {
namespace {

// Computes the digests of a regular file by reading it once from start to end. The file is opened
// by path or beneath a folder handle, and both ways meet in hash_open_file, which owns the
// descriptor from then on. The two functions that answer only an MD5 call their digest_
// counterparts with SHA-256 turned off. Failures, running out of memory included, come back as a
// result holding an error text.
constexpr std::size_t buffer_size = 512 * 1024;
constexpr const char* not_regular_text = "not a regular file";

std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

// Closes the descriptor on every way out, exceptions included; copying is deleted so that two
// objects cannot close the same one.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

runtime::Result<FileDigests> hash_open_file(int fd, bool with_sha256) {
    FileDescriptor file(fd);
    // Only a regular file has an end: a link to a device or a FIFO would be read forever.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return runtime::fail(os_error_text(errno));
    // Opening a folder for reading succeeds, so it is turned away here, with the text that a read
    // of it would give.
    if (S_ISDIR(info.st_mode)) return runtime::fail(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return runtime::fail(not_regular_text);
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // Left uninitialised, as only the `got` bytes that a read has filled are digested.
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
    Md5 md5;
    std::optional<Sha256> sha256;
    if (with_sha256) sha256.emplace();
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.get(), buffer_size);
        // A short read is not the end, only 0 is; an empty file gives the digests of no bytes.
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return runtime::fail(os_error_text(errno));
        }
        const std::span<const std::byte> bytes(buffer.get(), static_cast<std::size_t>(got));
        md5.update(bytes);
        if (sha256) sha256->update(bytes);
    }
    return FileDigests{md5.finish(), sha256 ? sha256->finish() : std::string()};
}

}  // namespace

runtime::Result<std::string> hash_file(const std::filesystem::path& path) {
    auto digests = digest_file(path, false);
    if (!digests) return runtime::fail(digests.error());
    return std::move(digests->md5);
}

runtime::Result<std::string> hash_file_at(const FolderHandle& folder, std::string_view relative) {
    auto digests = digest_file_at(folder, relative, false);
    if (!digests) return runtime::fail(digests.error());
    return std::move(digests->md5);
}

runtime::Result<FileDigests> digest_file(const std::filesystem::path& path, bool with_sha256) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; O_NOFOLLOW refuses a link at the end.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return runtime::fail(os_error_text(errno));
    try {
        return hash_open_file(fd, with_sha256);
    } catch (const std::bad_alloc&) {
        // The descriptor is already closed here, by the unwinding of hash_open_file.
        return runtime::fail(os_error_text(ENOMEM));
    }
}

runtime::Result<FileDigests> digest_file_at(const FolderHandle& folder, std::string_view relative,
                                            bool with_sha256) {
    auto opened = folder.open_beneath(relative, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (!opened) return runtime::fail(folder_error_text(opened.error()));
    try {
        // release gives up ownership, which leaves hash_open_file as the only one to close the
        // descriptor.
        return hash_open_file(opened->release(), with_sha256);
    } catch (const std::bad_alloc&) {
        return runtime::fail(os_error_text(ENOMEM));
    }
}

}  // namespace downloader
