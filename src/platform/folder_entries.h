// The names a folder holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The names in the open folder `folder` ("." and ".." left out), in the order the system lists them; `folder`
// stays open. Nothing when it cannot be listed (errno tells why).
std::optional<std::vector<std::string>> folder_entry_names(int folder);

// The same for the folder at `path` (a link at `path` is followed).
std::optional<std::vector<std::string>> folder_entry_names(const std::filesystem::path& path);

}  // namespace platform
