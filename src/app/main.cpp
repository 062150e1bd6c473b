// quorvin-launcher: the desktop launcher's entry point.
#include "lib/command_line.h"
#include "lib/run.h"

namespace launcher {

int main() {
    launcher_lib::run();
    return 0;
}

}  // namespace launcher

// --version and --help answer without a window; otherwise the launcher starts.
int main(int argc, char** argv) {
    if (auto status = launcher_lib::answer_command_line(argc, argv)) return *status;
    return launcher::main();
}
