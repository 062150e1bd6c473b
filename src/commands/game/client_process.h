// Whether a configured game client is running on this machine.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands/game/process_list.h"
#include "platform/platform_key.h"

namespace commands::game {

// True when a process of one of the configured clients of this platform runs, or a client started from this
// installation (see is_game_running) does.
bool is_client_running();

// The same check over a given process list: `clients` is the platform's "CLIENTS" value (anything but an
// object means no clients). A process counts when its name or short name equals a configured file name,
// letter case aside; under the macOS rules also when its program lies inside a configured bundle
// (a name ending in ".app") in `install_dir`.
bool is_client_running(const ProcessList& processes, const nlohmann::json& clients,
                       platform::Platform platform, const std::optional<std::filesystem::path>& install_dir);

}  // namespace commands::game
