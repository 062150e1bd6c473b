// What the page asks of the last verified manifest again and again (the installed version, the size a repair
// downloads), read from the stored copy once and answered again while the copy stays as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "downloader/inventory/digest_record.h"
#include "runtime/result.h"

namespace commands::download {

struct StoredCopySummary {
    std::uint32_t version = 0;
    std::uint64_t archive_size = 0;
    bool operator==(const StoredCopySummary&) const = default;
};

// The version and archive size of the record read_last_verified_manifest reads from `data_dir` (its
// signature checked where content keys are configured), or nothing when there is none; fails as it fails.
// The answer is kept with the identity of the stored copy and its signature file (device, inode, length,
// modification and status-change times) and of the configured keys: while none of them changed, the copy is
// not read again. Kept only when both files last changed before `settled_before_ns` (by default two seconds
// ago, as for the digest record), since a change within the same tick of the file system's clock leaves the
// times as they were, and never when the copy changed while it was read.
runtime::Result<std::optional<StoredCopySummary>> stored_copy_summary(
    const std::filesystem::path& data_dir, std::int64_t settled_before_ns = downloader::settled_time_ns());

}  // namespace commands::download
