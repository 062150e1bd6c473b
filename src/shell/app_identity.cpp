// Version from the build and the application-data folder.
#include "shell/app_identity.h"

#include "platform/folders.h"

namespace shell {

std::string_view app_version() {
    return LAUNCHER_VERSION;
}

runtime::Result<std::filesystem::path> app_data_dir() {
    return platform::launcher_data_dir();
}

}  // namespace shell
