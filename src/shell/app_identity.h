// The application's identity and the per-user folder its page-side stores live in.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/result.h"

namespace shell {

inline constexpr std::string_view kProductName = "Quorvin Launcher";
inline constexpr std::string_view kIdentifier = "com.quorvin.launcher";
inline constexpr std::string_view kAuthors = "Quorvin";
inline constexpr std::string_view kDescription = "Quorvin Launcher";

// The launcher's own version, from the build ("2.0.1").
std::string_view app_version();

// <per-user data folder>/com.quorvin.launcher; fails when the environment names no data folder.
runtime::Result<std::filesystem::path> app_data_dir();

}  // namespace shell
