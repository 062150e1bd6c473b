// Replacing a file so that readers and crashes see either the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "runtime/result.h"

namespace shell {

// Writes `content` to a temporary file beside `target`, flushes it to disk, gives it `mode`, renames it
// over `target` and flushes the folder. Creates missing parent folders. On failure the temporary file is
// removed, `target` is unchanged and the text names the step and the system's reason.
runtime::Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                      mode_t mode = 0644);

}  // namespace shell
