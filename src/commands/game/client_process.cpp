// PLACEHOLDER while the process check is being written: reports no client running.
#include "commands/game/client_process.h"

namespace commands::game {

bool is_client_running() { return false; }

}  // namespace commands::game
