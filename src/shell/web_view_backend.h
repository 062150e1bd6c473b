// What the shell needs from a platform web view: one window, the page's messages, script evaluation and
// the window operations. GTK 3 + WebKitGTK implements it here; a WKWebView backend can implement it later.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "shell/asset_table.h"
#include "shell/bridge_message.h"

namespace shell {

struct WindowSettings {
    std::string label = "main";
    std::string title;
    int width = 0;
    int height = 0;
    bool resizable = true;
    bool decorated = true;
    bool centered = false;
    bool visible = true;
    bool focused = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool closable = true;
    bool minimizable = true;
    bool maximizable = true;
    // Painted by the window and the web view until the page paints its own, so no light frame shows at
    // start: the page's background colour ("#rrggbb").
    std::string background = "#0a0a0c";
};

struct PageSettings {
    // The page's first address: "<scheme>://localhost/index.html", or the development server.
    std::string start_url;
    // The application's own URI scheme that serves `assets`.
    std::string scheme;
    std::span<const EmbeddedAsset> assets;
    // Injected at document start into the top frame.
    std::string_view glue_script;
    // Sent as the Content-Security-Policy header of every response of `scheme`; none when empty.
    std::string content_security_policy;
};

struct MessageDialogRequest {
    // "message", "ask" or "confirm".
    std::string kind;
    std::string message;
    std::optional<std::string> title;
    // "info", "warning" or "error".
    std::string level = "info";
};

class WebViewBackend {
  public:
    // Called on the main thread with each well-formed message posted by the application's own page.
    using MessageHandler = std::function<void(BridgeMessage)>;
    // Opens URLs the page tries to navigate to outside its own origin (links, new windows).
    using ExternalLinkHandler = std::function<void(const std::string& url)>;

    virtual ~WebViewBackend() = default;

    // Creates the window, loads the page and runs the event loop on the calling thread until the window
    // closes or quit() is called. Fails when the platform's display or web view cannot start.
    virtual runtime::Status run(const WindowSettings& window, const PageSettings& page,
                                MessageHandler on_message, ExternalLinkHandler on_external_link) = 0;
    // Any thread: runs `script` in the page on the main thread, in call order. Dropped once the window is
    // gone.
    virtual void evaluate(std::string script) = 0;
    // Any thread: runs `task` on the main thread.
    virtual void dispatch(std::function<void()> task) = 0;
    // Any thread: runs `task` on the main thread once `delay` has passed.
    virtual void dispatch_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    // Any thread: ends the event loop.
    virtual void quit() = 0;

    // Main thread only.
    virtual void close_window() = 0;
    virtual runtime::Status start_dragging() = 0;
    virtual void toggle_maximize() = 0;
    // Iconifies the window (the window manager decides how).
    virtual void minimize() = 0;
    // The answer of "window.query" for `name`; fails for an unknown name.
    virtual runtime::Result<nlohmann::ordered_json> query(std::string_view name) = 0;
    // "message" answers null, "ask"/"confirm" a boolean.
    virtual runtime::Result<nlohmann::ordered_json> message_dialog(const MessageDialogRequest& request) = 0;
    // A chosen path, or null when cancelled.
    virtual runtime::Result<nlohmann::ordered_json> file_dialog(
        bool save, const std::optional<std::string>& title,
        const std::optional<std::string>& default_path) = 0;
    // Engine name and version, e.g. "webkit2gtk 2.50.6".
    virtual std::string engine_version() const = 0;
};

}  // namespace shell
