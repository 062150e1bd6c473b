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

}  // namespace

UpdateHold::~UpdateHold() {
    // Closing the descriptor releases the advisory lock.
    if (fd_ >= 0) ::close(fd_);
}

runtime::Result<UpdateHold> hold_update_lock(const std::filesystem::path& lock_file) {
    std::unique_lock lock(process_lock());
    std::error_code ignored;
    if (lock_file.has_parent_path()) std::filesystem::create_directories(lock_file.parent_path(), ignored);
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) return runtime::fail(std::string(kUpdateLockError) + std::generic_category().message(errno));
    // Turned away rather than queued: a second window would otherwise sit silent for a whole update.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return runtime::fail(std::string(kAnotherLauncherError));
        return runtime::fail(std::string(kUpdateLockError) + std::generic_category().message(code));
    }
    return UpdateHold(std::move(lock), fd);
}

runtime::Result<UpdateHold> hold_update_lock() {
    auto install_dir = platform::client_install_dir();
    if (!install_dir) return UpdateHold(std::unique_lock(process_lock()), -1);
    std::filesystem::path folder = install_dir->has_filename() ? *install_dir : install_dir->parent_path();
    return hold_update_lock(folder.parent_path() / std::string(kUpdateLockFileName));
}

}  // namespace commands::download
