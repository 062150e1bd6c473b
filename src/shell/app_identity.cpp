// Version from the build and the application-data folder.
#include "shell/app_identity.h"

#include "platform/folders.h"

namespace shell {

std::string_view app_version() {
    return LAUNCHER_VERSION;
}

runtime::Result<std::filesystem::path> app_data_dir() {
    auto folders = platform::user_folders_from_environment(platform::active_platform());
    if (!folders.data) return runtime::fail(platform::kNoDataDirError);
    return *folders.data / kIdentifier;
}

}  // namespace shell
