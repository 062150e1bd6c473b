// A file system of a test's own: a tmpfs mounted in a mount namespace of the test process alone, so nothing
// outside the process sees it and it goes away with the process.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace test_support {

// Mounts a fresh tmpfs of `megabytes` at the existing folder `folder` (read-only when asked). Fails with the
// reason (not root, no mount namespaces) so the caller can skip with it.
runtime::Status mount_private_tmpfs(const std::filesystem::path& folder, int megabytes,
                                    bool read_only = false);

// Takes a mount of mount_private_tmpfs away again (its folder can then be removed); nothing when none is
// there.
void unmount_private(const std::filesystem::path& folder);

}  // namespace test_support
