// GIO's default-handler launch.
#include "shell/system_opener.h"

#include <gio/gio.h>

namespace shell {

runtime::Status open_with_system(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string reason = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return runtime::fail("Failed to open " + uri + ": " + reason);
}

}  // namespace shell
