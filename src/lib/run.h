// The launcher's start-up: configuration, shell services, command handler, context, event loop.
#pragma once

namespace launcher_lib {

// Runs the launcher until its window closes. Start-up failures end the process (status 101 when the
// application context cannot be built).
void run();

}  // namespace launcher_lib
