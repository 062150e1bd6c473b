// The one staged-update slot of the process.
#include "commands/download/staged_update_slot.h"

namespace commands::download {

StagedUpdateSlot& staged_update_lock() {
    static StagedUpdateSlot STAGED_UPDATE;
    return STAGED_UPDATE;
}

}  // namespace commands::download
