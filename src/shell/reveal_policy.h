// Which paths the page may have shown in the file manager: existing items inside the launcher's own folders.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace shell {

inline constexpr const char* kRevealRefusedPrefix = "Cannot reveal ";

// The item's real path (symbolic links resolved) when `path` is absolute, exists and lies inside one of
// `folders` (or is one of them); a folder that does not exist allows nothing. Otherwise fails with
// "Cannot reveal <path>: " and the reason.
runtime::Result<std::filesystem::path> check_revealable_path(
    std::string_view path, const std::vector<std::filesystem::path>& folders);

// The launcher's own folders: the client install folder and the launcher's data folder (its logs among them),
// those the environment names.
std::vector<std::filesystem::path> launcher_folders();

}  // namespace shell
