// Small records of the launcher's data folder, replaced whole: a sibling is written, flushed and renamed
// over the old file, so a crash leaves the old or the new record, never a mix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace platform {

// Writes `text` to `path` through "<name>.new" beside it (created, with its folder, when missing, with `mode`
// less the creation mask), flushed, renamed over `path`, and the folder flushed. Fails with the system's
// description.
runtime::Status replace_record_file(const std::filesystem::path& path, std::string_view text,
                                    mode_t mode = 0644);

// What a record's text is handed to a sink with, a piece at a time; false gives up (the sink's own false, or
// a text that cannot be completed).
using RecordPieces = std::function<bool(const std::function<bool(std::string_view)>& sink)>;

inline constexpr std::string_view kRecordTextIncomplete = "the record's text could not be completed";

// The same as replace_record_file for a text that `produce` hands over in pieces, so that a large record is
// never held whole. When `produce` gives up the old record stays, and the failure is the system's description
// of the write that failed, or kRecordTextIncomplete.
runtime::Status replace_record_file_in_pieces(const std::filesystem::path& path, const RecordPieces& produce,
                                              mode_t mode = 0644);

// The whole content of the regular file `path` (not followed when it is a link), or nothing when there is no
// file. Fails with the system's description, or "larger than N bytes" beyond `max_bytes`.
runtime::Result<std::optional<std::string>> read_record_file(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes);

// Removes `path`; a missing file is no failure.
runtime::Status remove_record_file(const std::filesystem::path& path);

}  // namespace platform
