// Whether this build updates itself. Builds installed by a package manager leave updates to it.
#pragma once

namespace shell {

// The build option LAUNCHER_SELF_UPDATE: true for the self-updating build, false for packaged builds.
bool self_update_built_in();

}  // namespace shell
