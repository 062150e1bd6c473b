// quorvin-launcher: the desktop launcher's entry point.
#include "lib/run.h"

namespace launcher {

int main() {
    launcher_lib::run();
    return 0;
}

}  // namespace launcher

int main() {
    return launcher::main();
}
