// Demo builds only: a configuration file and an update feed named by environment variables replace the
// built-in ones. Product builds ignore the variables.
#pragma once

#include <optional>
#include <string>

#include "runtime/result.h"

namespace shell {

// Whether this build honours LAUNCHER_CONFIG_FILE and LAUNCHER_UPDATE_ENDPOINT.
bool config_override_allowed();

// The text of the file named by LAUNCHER_CONFIG_FILE; nothing when the build does not allow overrides or the
// variable is unset; fails when the file cannot be read.
runtime::Result<std::optional<std::string>> config_override_text();

// The update feed endpoint in force: LAUNCHER_UPDATE_ENDPOINT where allowed, else the built-in one.
std::string update_endpoint();
// The built-in update verification key (Base64 of a minisign public-key file).
std::string update_public_key();

}  // namespace shell
