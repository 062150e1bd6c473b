// The window table and page source of this build.
#include "shell/application_context.h"

#include "shell/app_identity.h"

namespace embedded {
extern const std::string_view bridge_glue;
}

namespace shell {

runtime::Result<ApplicationContext> generate_context() {
    ApplicationContext context;
    auto& window = context.window;
    window.label = "main";
    window.title = std::string(kProductName);
    window.width = 960;
    window.height = 680;
    window.resizable = false;
    window.decorated = false;
    window.centered = true;

    auto& page = context.page;
    page.scheme = "quorvin";
    page.assets = embedded_assets();
    page.glue_script = embedded::bridge_glue;
#if LAUNCHER_DEV_SERVER
    page.start_url = LAUNCHER_DEV_URL;
#else
    page.start_url = "quorvin://localhost/index.html";
    if (!resolve_asset(page.assets, "/index.html"))
        return runtime::fail("The embedded page has no /index.html");
#endif
    return context;
}

}  // namespace shell
