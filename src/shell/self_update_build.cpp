// The only source file that reads the LAUNCHER_SELF_UPDATE option, so switching it rebuilds this file alone.
#include "shell/self_update_build.h"

#include "self_update_option.h"

namespace shell {

bool self_update_built_in() {
    return LAUNCHER_SELF_UPDATE_BUILT_IN != 0;
}

}  // namespace shell
