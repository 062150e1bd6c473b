// The real GTK backend showing the launcher's embedded page under its Content-Security-Policy, with a script
// that has reached the page: it reports what the page shows, then tries an inline script, a script from
// another origin, eval and an inline event handler. Prints "message <name> <args>" on standard error for each
// message the page posts and ends with status 0 after "probe:done". Usage: page_policy_probe <API_URL>.
#include <iostream>
#include <string>

#include "shell/application_context.h"
#include "shell/content_security_policy.h"

namespace embedded {
extern const std::string_view bridge_glue;
}

namespace {

using Json = nlohmann::ordered_json;

// Runs in the page's own world after the glue, as any script that got into the page would.
std::string intruder_script(const std::string& foreign_script) {
    return R"JS(
(function () {
  "use strict";
  var bridge = window.__QUORVIN__;
  function report(name, args) { bridge.invoke("probe:" + name, args || {}); }
  document.addEventListener("securitypolicyviolation", function (event) {
    report("violation", { directive: event.effectiveDirective, blocked: event.blockedURI });
  });
  window.__probeRan = function (what) { report("ran", { what: what }); };
  function when(ready, then, tries) {
    if (ready() || tries <= 0) then();
    else setTimeout(function () { when(ready, then, tries - 1); }, 100);
  }
  window.addEventListener("load", function () {
    when(function () { return document.querySelector(".news-item") && document.querySelector(".download-panel"); },
      function () {
        var body = getComputedStyle(document.body);
        report("page", {
          news: document.querySelectorAll(".news-item").length,
          panel: document.querySelector(".download-panel") !== null,
          font: body.fontFamily,
          background: getComputedStyle(document.documentElement).backgroundColor,
        });
        var inline = document.createElement("script");
        inline.textContent = "window.__probeRan('inline')";
        document.body.appendChild(inline);
        var foreign = document.createElement("script");
        foreign.src = )JS" +
           Json(foreign_script).dump() + R"JS(;
        document.body.appendChild(foreign);
        try { eval("window.__probeRan('eval')"); } catch (error) { report("eval-refused", { error: String(error) }); }
        var picture = document.createElement("img");
        picture.setAttribute("onerror", "window.__probeRan('handler')");
        picture.src = "/missing-picture.png";
        document.body.appendChild(picture);
        setTimeout(function () { report("done"); }, 1500);
      }, 100);
  });
})();
)JS";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: page_policy_probe <API_URL>\n";
        return 2;
    }
    const std::string api_url = argv[1];
    const std::string glue = std::string(embedded::bridge_glue) + intruder_script(api_url + "/evil.js");

    shell::WindowSettings window;
    window.title = "Page policy";
    window.width = 960;
    window.height = 680;
    shell::PageSettings page;
    page.scheme = "quorvin";
    page.start_url = "quorvin://localhost/index.html";
    page.assets = shell::embedded_assets();
    page.glue_script = glue;
    page.content_security_policy = shell::page_content_security_policy(api_url);

    auto backend = shell::make_gtk_backend();
    auto* view = backend.get();
    auto ran = backend->run(
        window, page,
        [view, &api_url](shell::BridgeMessage message) {
            std::cerr << "message " << message.name << ' ' << message.args.dump() << std::endl;
            if (message.name == "probe:done") {
                view->quit();
                return;
            }
            // The page's own commands: the news address answers, everything else is refused, so each call of
            // the page settles.
            bool api = message.name == "get_config" && message.args.value("key", "") == "API_URL";
            view->evaluate(
                shell::reply_script(message.id, api, api ? Json(api_url) : Json("not in the probe")));
        },
        [](const std::string& url) { std::cerr << "external " << url << std::endl; });
    if (!ran) {
        std::cerr << ran.error() << std::endl;
        return 1;
    }
    return 0;
}
