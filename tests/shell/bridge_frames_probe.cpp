// The real GTK backend showing a test page whose frames try every way to the bridge. Prints "message <name>"
// on standard error for each message the backend hands on, and ends with status 0 after the message "done",
// which the top frame sends once every frame has made its attempts.
#include <brotli/encode.h>

#include <iostream>
#include <string>
#include <vector>

#include "shell/application_context.h"

namespace embedded {
extern const std::string_view bridge_glue;
}

namespace {

// What a frame other than the top one tries: the message handler directly, the glue's hand-over in its own
// document, and the hand-over in the top frame's document. Then it tells the top frame it is done.
constexpr const char* kAttempts = R"JS(
function attempt(name, tryTopDocument) {
  function message(id, suffix) {
    return JSON.stringify({ id: id, kind: "invoke", name: name + suffix, args: {} });
  }
  try { window.webkit.messageHandlers.quorvin.postMessage(message(1, "-handler")); } catch (e) {}
  try {
    document.documentElement.setAttribute("data-quorvin-post", message(2, "-own-document"));
    document.dispatchEvent(new Event("quorvin-bridge-post"));
  } catch (e) {}
  if (tryTopDocument) try {
    parent.document.documentElement.setAttribute("data-quorvin-post", message(3, "-top-document"));
    parent.document.dispatchEvent(new Event("quorvin-bridge-post"));
  } catch (e) {}
  parent.postMessage("frame-done", "*");
}
)JS";

std::vector<unsigned char> brotli(const std::string& text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

}  // namespace

int main() {
    // The same page twice: once a frame of the page's own origin, once sandboxed (an opaque origin, as any
    // foreign frame). Frames the navigation policy lets load are of the page's own address; data: and srcdoc
    // frames never load at all. The same-origin frame can script the top document like the page itself can,
    // so it only tries the ways of its own.
    const std::string frame_page = "<!doctype html><script>" + std::string(kAttempts) +
                                   "attempt(location.search === '?sandboxed' ? 'sandboxed-frame' : 'frame', "
                                   "location.search === '?sandboxed');</script>";
    const std::string index = R"HTML(<!doctype html><html><body><script>
  var waiting = 2;
  window.addEventListener("message", function (event) {
    if (event.data === "frame-done" && --waiting === 0) window.__QUORVIN__.invoke("done");
  });
  window.__QUORVIN__.invoke("top-frame");
</script>
<iframe src="/frame.html"></iframe>
<iframe sandbox="allow-scripts" src="/frame.html?sandboxed"></iframe>
</body></html>)HTML";

    auto index_bytes = brotli(index);
    auto frame_bytes = brotli(frame_page);
    const shell::EmbeddedAsset assets[] = {
        {"/index.html", index_bytes, index.size()},
        {"/frame.html", frame_bytes, frame_page.size()},
    };
    shell::WindowSettings window;
    window.title = "Bridge frames";
    window.width = 640;
    window.height = 480;
    shell::PageSettings page;
    page.scheme = "quorvin";
    page.start_url = "quorvin://localhost/index.html";
    page.assets = assets;
    page.glue_script = embedded::bridge_glue;

    auto backend = shell::make_gtk_backend();
    auto* view = backend.get();
    auto ran = backend->run(
        window, page,
        [view](shell::BridgeMessage message) {
            std::cerr << "message " << message.name << std::endl;
            if (message.name == "done") view->quit();
        },
        [](const std::string& url) { std::cerr << "external " << url << std::endl; });
    if (!ran) {
        std::cerr << ran.error() << std::endl;
        return 1;
    }
    return 0;
}
