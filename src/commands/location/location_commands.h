// The install-location commands: "get_install_location", "check_install_location", "set_install_location"
// and "move_install".
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/event_sink.h"
#include "runtime/result.h"

namespace commands::location {

inline constexpr std::string_view kAlreadyInstalledRefusal =
    "The game is already installed. Use Move to take it to another folder.";
inline constexpr std::string_view kNothingToMoveRefusal = "There is no installed game to move yet.";
inline constexpr std::string_view kGameRunningMoveRefusal = "The game is running. Close it before moving it.";
inline constexpr std::string_view kStagedUpdateMoveRefusal =
    "An update waits to be installed. Install it before moving the game.";
// Progress of "move_install": {"phase": "copy" | "verify", "done": bytes, "total": bytes}.
inline constexpr std::string_view kInstallMoveProgressEvent = "install-move-progress";

// {"path", "install_dir", "is_default", "default_path", "free_bytes", "installed"}: the game folder in force
// (install_location.h), the install folder inside it, whether it is the default one, the default game folder,
// the room free there, and whether a game is installed (the install folder exists and is not empty).
runtime::Result<nlohmann::ordered_json> get_install_location();

// {"path", "ok", "refusal", "free_bytes", "holds_game"} for the game folder `requested` would name: checked
// as the target of a move when a game is installed, else as the folder for the first install.
runtime::Result<nlohmann::ordered_json> check_install_location(std::string_view requested);

// Before the first install: records `requested` as the game folder (the default as no record). Fails with
// kAlreadyInstalledRefusal when a game is installed, or with the folder's refusal sentence. Answers as
// get_install_location.
runtime::Result<nlohmann::ordered_json> set_install_location(std::string_view requested);

// Moves the installed game into the game folder `requested` behind the update lock (see install_move.h), with
// "install-move-progress" events while a copy runs. Fails with the refusals above, the folder's refusal
// sentence or the move's error text. Answers as get_install_location.
runtime::Result<nlohmann::ordered_json> move_install(std::string_view requested, runtime::EventSink& events);

// At start-up: finishes or rolls back a move that was cut off, unless an update or move of a running launcher
// holds the installation. A failure is logged and left for the next start.
void finish_interrupted_move_at_start();

}  // namespace commands::location
