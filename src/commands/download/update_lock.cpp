// The one update lock of the process.
#include "commands/download/update_lock.h"

namespace commands::download {

UpdateHold hold_update_lock() {
    static std::mutex UPDATE_LOCK;
    return UpdateHold(std::unique_lock(UPDATE_LOCK));
}

}  // namespace commands::download
