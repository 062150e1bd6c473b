// The window table and page source of this build.
#include "shell/application_context.h"

#include "commands/config/config.h"
#include "shell/app_identity.h"
#include "shell/content_security_policy.h"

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
    // The development server serves its page itself, with the inline scripts and styles of its hot reload, so
    // only the embedded page carries the policy.
    auto api_url = commands::config::get_platform_value("API_URL");
    page.content_security_policy =
        page_content_security_policy(api_url && api_url->is_string() ? api_url->get<std::string>() : "");
#endif
    return context;
}

}  // namespace shell
