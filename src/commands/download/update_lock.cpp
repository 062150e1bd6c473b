// The one update lock of the process, and the advisory file lock shared with other launcher processes.
#include "commands/download/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/folders.h"

namespace commands::download {
namespace {

std::mutex& process_lock() {
    static std::mutex UPDATE_LOCK;
    return UPDATE_LOCK;
}

// The lock file of the installation in force: "update.lock" beside the install folder, in the launcher's
// data folder; empty without an install folder.
std::optional<std::filesystem::path> installation_lock_file() {
    auto install_dir = platform::client_install_dir();
    if (!install_dir) return std::nullopt;
    return update_lock_file_for(*install_dir);
}

// Opens `lock_file` (created, with its folder, when missing) and takes the advisory lock on it without
// waiting: the descriptor, -1 when another process holds the lock, or the error text.
runtime::Result<int> lock_file_now(const std::filesystem::path& lock_file) {
    std::error_code ignored;
    if (lock_file.has_parent_path()) std::filesystem::create_directories(lock_file.parent_path(), ignored);
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) return runtime::fail(std::string(kUpdateLockError) + std::generic_category().message(errno));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return -1;
        return runtime::fail(std::string(kUpdateLockError) + std::generic_category().message(code));
    }
    return fd;
}

}  // namespace

std::filesystem::path update_lock_file_for(const std::filesystem::path& install_dir) {
    std::filesystem::path folder = install_dir.has_filename() ? install_dir : install_dir.parent_path();
    return folder.parent_path() / std::string(kUpdateLockFileName);
}

runtime::Result<UpdateHold> hold_update_lock_file(const std::filesystem::path& lock_file) {
    auto fd = lock_file_now(lock_file);
    if (!fd) return runtime::fail(fd.error());
    if (*fd < 0) return runtime::fail(std::string(kAnotherLauncherError));
    return UpdateHold(std::unique_lock<std::mutex>(), *fd);
}

UpdateHold::~UpdateHold() {
    // Closing the descriptor releases the advisory lock.
    if (fd_ >= 0) ::close(fd_);
}

runtime::Result<UpdateHold> hold_update_lock(const std::filesystem::path& lock_file) {
    std::unique_lock lock(process_lock());
    // Turned away rather than queued: a second window would otherwise sit silent for a whole update.
    auto fd = lock_file_now(lock_file);
    if (!fd) return runtime::fail(fd.error());
    if (*fd < 0) return runtime::fail(std::string(kAnotherLauncherError));
    return UpdateHold(std::move(lock), *fd);
}

runtime::Result<UpdateHold> hold_update_lock() {
    auto lock_file = installation_lock_file();
    if (!lock_file) return UpdateHold(std::unique_lock(process_lock()), -1);
    return hold_update_lock(*lock_file);
}

runtime::Result<std::optional<UpdateHold>> try_hold_update_lock() {
    std::unique_lock lock(process_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<UpdateHold>();
    auto lock_file = installation_lock_file();
    if (!lock_file) return std::optional<UpdateHold>(UpdateHold(std::move(lock), -1));
    auto fd = lock_file_now(*lock_file);
    if (!fd) return runtime::fail(fd.error());
    if (*fd < 0) return std::optional<UpdateHold>();
    return std::optional<UpdateHold>(UpdateHold(std::move(lock), *fd));
}

}  // namespace commands::download
