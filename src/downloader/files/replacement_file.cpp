// Temporary sibling, write, rename over: the one way the update engine writes a file.
#include "downloader/files/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace downloader {
namespace {

// Names are random enough that two attempts collide only by a fluke; a few tries settle even that.
constexpr int max_name_tries = 16;

std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

// The generator belongs to the thread, so no lock is needed. The mask keeps 48 bits, which fill
// exactly 12 hex digits: the value 0x2a gives ".qv-00000000002a.tmp", 20 characters, well within
// the buffer.
std::string temporary_name() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char name[32];
    std::snprintf(name, sizeof name, ".qv-%012llx.tmp",
                  static_cast<unsigned long long>(generator() & 0xFFFFFFFFFFFFull));
    return name;
}

}  // namespace

// The temporary file lies in the same folder as `name`, hence on the same file system, which the
// later rename needs. O_EXCL guarantees a new file, never one that was already there.
runtime::Result<ReplacementFile> ReplacementFile::create(const FolderHandle& folder, std::string name,
                                                         unsigned mode) {
    for (int attempt = 0;; ++attempt) {
        std::string temporary = temporary_name();
        int fd = ::openat(folder.fd(), temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          static_cast<mode_t>(mode & 0777));
        if (fd >= 0) return ReplacementFile(folder.fd(), fd, std::move(temporary), std::move(name));
        // Only a name collision is worth another try; any other error would come back, so it ends
        // the loop at once.
        if (errno != EEXIST || attempt + 1 >= max_name_tries) return runtime::fail(os_error_text(errno));
    }
}

std::expected<ReplacementFile, int> ReplacementFile::create_new(const FolderHandle& folder, std::string name,
                                                                unsigned mode) {
    const int fd =
        ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                 static_cast<mode_t>(mode & 0777));
    if (fd < 0) return std::unexpected(errno);
    // Equal names mark a file that is already in its place: commit then skips the rename, and
    // discard deletes `name` itself. The copy is made first because `name` is moved away in the
    // next statement.
    std::string temporary = name;
    return ReplacementFile(folder.fd(), fd, std::move(temporary), std::move(name));
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : folder_(other.folder_),
      fd_(std::move(other.fd_)),
      temporary_(std::move(other.temporary_)),
      name_(std::move(other.name_)) {
    // A moved-from string may still hold text, and the old object's destructor would then delete
    // the file that now belongs to the new one.
    other.temporary_.clear();
}

ReplacementFile::~ReplacementFile() {
    discard();
}

// An empty temporary_ means there is nothing to delete, so repeated calls are harmless. The
// folder's descriptor must still be open here.
void ReplacementFile::discard() {
    fd_ = UniqueFd();
    if (!temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
}

// write(2) may take only part of the bytes, so the loop goes on with the rest. After a failure the
// partial file stays until the object is destroyed.
runtime::Status ReplacementFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return runtime::fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

void ReplacementFile::set_mode(unsigned mode) {
    // Unlike the mode given at creation, fchmod is not reduced by the creation mask.
    if (fd_.get() >= 0) ::fchmod(fd_.get(), static_cast<mode_t>(mode));
}

std::optional<struct stat> ReplacementFile::status() const {
    struct stat result {};
    if (fd_.get() < 0 || ::fstat(fd_.get(), &result) != 0) return std::nullopt;
    return result;
}

// Closing comes before the rename, so an error that shows only at close still leaves the old file
// untouched. To be called once, after the last write.
runtime::Status ReplacementFile::commit() {
    int fd = fd_.release();
    // The descriptor is released even when close reports an error; retrying could close someone else's.
    if (fd >= 0 && ::close(fd) != 0) {
        // Saved first, because the calls inside discard may overwrite errno.
        int code = errno;
        discard();
        return runtime::fail(os_error_text(code));
    }
    if (temporary_ != name_ && ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
        int code = errno;
        discard();
        return runtime::fail(os_error_text(code));
    }
    // From here the destructor has nothing to delete; for a file from create_new it would
    // otherwise remove the finished file.
    temporary_.clear();
    return {};
}

// symlinkat cannot replace an existing name, hence the detour through a temporary link; the rename
// swaps it in as one step, so `name` is never missing in between. The target is stored as given,
// without a check that it exists or where it leads.
runtime::Status replace_with_link(const FolderHandle& folder, const std::string& name,
                                  const std::string& target) {
    for (int attempt = 0;; ++attempt) {
        std::string temporary = temporary_name();
        if (::symlinkat(target.c_str(), folder.fd(), temporary.c_str()) != 0) {
            if (errno == EEXIST && attempt + 1 < max_name_tries) continue;
            return runtime::fail(os_error_text(errno));
        }
        if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) != 0) {
            int code = errno;
            ::unlinkat(folder.fd(), temporary.c_str(), 0);
            return runtime::fail(os_error_text(code));
        }
        return {};
    }
}

}  // namespace downloader
