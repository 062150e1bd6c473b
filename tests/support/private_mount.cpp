// tmpfs mounts in a private mount namespace.
#include "private_mount.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace test_support {

namespace {

// Moves the calling thread into its own mount namespace, once; threads already running stay in the
// old one.
runtime::Status enter_private_namespace() {
    static bool entered = false;
    if (entered) return {};
    if (::unshare(CLONE_NEWNS) != 0)
        return runtime::fail(std::string("no mount namespace of its own: ") + std::strerror(errno));
    // Mounts made here must not travel back to the parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return runtime::fail(std::string("cannot make the mounts private: ") + std::strerror(errno));
    // Set only after both steps succeed, so a call after a failure tries again.
    entered = true;
    return {};
}

}  // namespace

runtime::Status mount_private_tmpfs(const std::filesystem::path& folder, int megabytes, bool read_only) {
    // Must come before the mount, or the tmpfs would appear in the parent namespace.
    auto entered = enter_private_namespace();
    if (!entered) return entered;
    // 64 gives "size=64m", an upper limit: tmpfs takes up memory only as files fill it.
    const std::string options = "size=" + std::to_string(megabytes) + "m";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0)
        return runtime::fail(std::string("mount -t tmpfs failed: ") + std::strerror(errno));
    return {};
}

// The lazy detach works even while files in the mount are still open.
void unmount_private(const std::filesystem::path& folder) {
    ::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace test_support
