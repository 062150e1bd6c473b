// The desktop launcher's own command line: --version and --help answer without opening a window.
#pragma once

#include <optional>

namespace launcher_lib {

// The exit status when the command line asked for something other than the window (--version, --help, or a
// usage error, each answered on standard output or standard error); nothing when the window should open.
std::optional<int> answer_command_line(int argc, char** argv);

}  // namespace launcher_lib
