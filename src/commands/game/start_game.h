// The "start_game" command: starts the chosen client as a process that outlives the launcher.
#pragma once

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace commands::game {

// The refusal while an update waits to be applied; the page recognises it by its "PENDING_UPDATE:" marker.
inline constexpr const char* kPendingUpdateError =
    "PENDING_UPDATE:A new update has been downloaded. Please close any running game sessions to finish the "
    "update before playing.";
// The refusal while an update operation of this or another launcher process changes the install folder.
inline constexpr const char* kUpdateRunningError =
    "The game cannot start while an update of this installation is running";
inline constexpr const char* kNoClientsError = "CLIENTS not configured for this platform";
inline constexpr const char* kClientsNotObjectError = "CLIENTS config is not an object";

// "Client '{client_name}' not found in config".
std::string client_not_found_error(std::string_view client_name);
// "Client executable not found: {path}".
std::string executable_not_found_error(const std::filesystem::path& path);
// "Failed to launch game: {error}".
std::string launch_failed_error(std::string_view error);
// "warning: failed to run codesign for {path}: {error}".
std::string codesign_start_warning(const std::filesystem::path& bundle, std::string_view error);
// "warning: ad-hoc codesign exited with {status} for {path}".
std::string codesign_status_warning(std::string_view status, const std::filesystem::path& bundle);

// Starts the client configured under `client_name` for the platform in force. Refuses with
// kPendingUpdateError while a staged update is held (a busy staged-update slot counts as empty), then with
// kUpdateRunningError while this or another launcher process holds the update lock (held here until the
// client has started), then with kGameRunningError while a client started from this installation runs
// (claim_game_start; the started client inherits the game lock). A bundle
// (".app") is cleared of quarantine, re-signed ad hoc (failures only warned about on `warnings`) and opened
// with "open"; any other file gets execute bits if it has none and runs with the install folder as its
// working folder. Neither is waited for.
runtime::Status start_game(std::string_view client_name, std::ostream& warnings = std::cerr);

}  // namespace commands::game
