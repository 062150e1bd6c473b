// Whether a configured game client is running on this machine.
#pragma once

namespace commands::game {

// True when a process of one of the configured clients of this platform runs.
bool is_client_running();

}  // namespace commands::game
