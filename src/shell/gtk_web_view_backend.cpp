// The GTK 3 + WebKitGTK web view: the window, the application scheme serving the asset table, the
// "quorvin" script-message handler (reachable only from the top frame of the launcher's own page), navigation
// and permission policy, and the window operations.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "shell/app_identity.h"
#include "shell/application_context.h"

namespace shell {
namespace {

using Json = nlohmann::ordered_json;

// The same name is spelled out in the signal detail "script-message-received::quorvin" and in
// messageHandlers.quorvin in the forwarder, so all three must change together.
constexpr const char* kHandlerName = "quorvin";
// The script world the message handler lives in. Scripts of the page's own world, and of every frame, cannot
// reach it; only the forwarder below, which runs in the top frame alone, can post to it.
constexpr const char* kBridgeWorld = "quorvin-bridge";

// Takes each message the page glue hands over (the text in an attribute of the root element, then an event)
// and posts it, but only in the top frame while it shows the launcher's own origin: `location` and
// `window.top` of this world cannot be redefined by the page.
std::string forwarder_script(const std::string& origin) {
    // The origin goes through the JSON writer, which gives a quoted and escaped literal that can
    // stand in the script as it is. The attribute is removed before the checks, so a refused
    // message does not linger on the root element.
    return R"JS((function () {
  "use strict";
  var origin = )JS" +
           Json(origin).dump() +
           R"JS(;
  var channel = window.webkit.messageHandlers.quorvin;
  document.addEventListener("quorvin-bridge-post", function () {
    var root = document.documentElement;
    var text = root.getAttribute("data-quorvin-post");
    root.removeAttribute("data-quorvin-post");
    if (text === null || window.top !== window || location.protocol + "//" + location.host !== origin) return;
    channel.postMessage(text);
  }, true);
})();
)JS";
}

// Runs a heap-held task once on the main context, in the order tasks were queued.
gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source after one run makes GLib call free_task, so the task is run once and
    // freed there. A source dropped before it ran is freed the same way.
    return G_SOURCE_REMOVE;
}
void free_task(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

bool same_origin(std::string_view uri, std::string_view origin) {
    return uri.starts_with(origin) &&
           (uri.size() == origin.size() || origin.ends_with('/') || uri[origin.size()] == '/');
}

// The application id that makes the launcher a single instance: one per data folder, so that launchers of
// different users' folders (and tests with folders of their own) never find each other.
std::string single_instance_id() {
    std::string id(kIdentifier);
    auto folder = app_data_dir();
    // Without a data folder the plain identifier is used, so all launchers in that state share one
    // instance.
    if (!folder) return id;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    // The bytes are taken as unsigned char: a signed char from a non-ASCII path would be
    // sign-extended and flip the upper bits of the hash.
    for (unsigned char c : folder->native()) hash = (hash ^ c) * 1099511628211ull;
    char suffix[24];
    // The letter before the digits is needed because a part of an application id may not begin
    // with a digit. The suffix takes 2 + 16 characters and the terminator, 19 of the 24 bytes.
    std::snprintf(suffix, sizeof suffix, ".d%016llx", static_cast<unsigned long long>(hash));
    return id + suffix;
}

// "scheme://host[:port]" of a URL.
std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    auto path = url.find('/', scheme_end + 3);
    return std::string(url.substr(0, path));
}

Json point(int x, int y) {
    return Json{{"x", x}, {"y", y}};
}
Json extent(int width, int height) {
    return Json{{"width", width}, {"height", height}};
}

// GTK objects are used on the main thread only; evaluate, close_window and quit reach it by
// queuing a task through dispatch. Queued tasks and signal handlers hold a bare `this`, so the
// object must outlive them. After the window is destroyed, window_ and view_ are both null, and
// the window operations check for that before they act.
class GtkWebViewBackend final : public WebViewBackend {
  public:
    runtime::Status run(const WindowSettings& window, const PageSettings& page, MessageHandler on_message,
                        ExternalLinkHandler on_external_link) override;
    void evaluate(std::string script) override;
    void dispatch(std::function<void()> task) override;
    void dispatch_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    void quit() override;
    void close_window() override;
    runtime::Status start_dragging() override;
    void toggle_maximize() override;
    void minimize() override;
    runtime::Result<Json> query(std::string_view name) override;
    runtime::Result<Json> message_dialog(const MessageDialogRequest& request) override;
    runtime::Result<Json> file_dialog(bool save, const std::optional<std::string>& title,
                                      const std::optional<std::string>& default_path) override;
    std::string engine_version() const override {
        // Asks the loaded library, not the headers the program was built with, so the text follows
        // an updated system package.
        return "webkit2gtk " + std::to_string(webkit_get_major_version()) + "." +
               std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
    }

  private:
    // GTK and WebKit call plain C functions, so the handlers are static and get the object back
    // through the last argument, the pointer given when they were connected.
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_activate(GApplication*, gpointer self);
    // Registers the single-instance application; true when another launcher already runs and was asked to
    // bring its window forward. Without a session bus the launcher simply runs on its own.
    bool hand_over_to_running_instance();

    bool from_own_page() const;

    WindowSettings settings_;
    PageSettings page_;
    // Derived from the start URL in run() before the page loads. The forwarder, the message
    // handler and the navigation policy all compare against this one value.
    std::string origin_;
    MessageHandler on_message_;
    ExternalLinkHandler on_external_link_;
    // The window is a toplevel that GTK keeps until it is destroyed, and the view is its child.
    // Destroying the window therefore ends both, and both pointers have to be cleared together.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // The last button press on the page, for starting a window move from the page's mousedown.
    std::optional<GdkEventButton> last_press_;
    // Guards the two flags below, which let quit() be called from another thread or before the
    // loop has started. quit_requested_ is not cleared again, so a later run() on the same object
    // would not enter the loop.
    std::mutex loop_mutex_;
    bool running_ = false;
    bool quit_requested_ = false;
    // An owned reference, held until run() returns because the single-instance registration lives
    // as long as the application object.
    GtkApplication* application_ = nullptr;
};

bool GtkWebViewBackend::hand_over_to_running_instance() {
    const std::string id = single_instance_id();
    application_ = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    if (application_ == nullptr) return false;
    GError* error = nullptr;
    // Registering fails, for example, when the session bus gives an error. That is not fatal:
    // false lets run() go on as an independent launcher.
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
        g_clear_error(&error);
        return false;
    }
    if (!g_application_get_is_remote(G_APPLICATION(application_))) {
        // This process is the first instance. A later launcher with the same id triggers this
        // signal here, through the main loop, and on_activate raises the window.
        g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
        return false;
    }
    g_application_activate(G_APPLICATION(application_));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_))) {
        // The activation is only queued on the bus connection. The process may end right after
        // this, so the queue is written out first; otherwise the running launcher might not hear
        // of it.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return true;
}

void GtkWebViewBackend::on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkWebViewBackend*>(data);
    // A request can arrive while the window is already gone, and then there is nothing to raise.
    if (self->window_) gtk_window_present(GTK_WINDOW(self->window_));
}

// Builds the web context, the message channel, the view and the window in that order, then blocks
// in the GTK loop until the window closes or quit() is called. It must be called on the thread
// that is to own GTK. Success is returned for a normal end and for a hand-over to another launcher
// alike.
runtime::Status GtkWebViewBackend::run(const WindowSettings& window, const PageSettings& page,
                                       MessageHandler on_message, ExternalLinkHandler on_external_link) {
    // WebKit's DMA-BUF renderer paints nothing on displays without a usable GPU (virtual machines, Xvfb);
    // the shared-memory path works everywhere. A value the user set is kept.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // The page's script is a small interface that JavaScriptCore's interpreter runs without a visible
    // difference; with the JIT compilers off, their code and compiled output (about 9 MiB) stay out of the
    // web process. A value the user set is kept.
    ::setenv("JSC_useJIT", "0", 0);
    // Unlike gtk_init, this variant returns when no display can be opened, so the caller gets an
    // error text. The environment variables above are set earlier because WebKit's child processes
    // inherit the environment they are started with.
    if (!gtk_init_check(nullptr, nullptr)) return runtime::fail("GTK could not open a display");
    settings_ = window;
    page_ = page;
    // Must come before forwarder_script(origin_) below, which writes the origin into the script.
    origin_ = origin_of(page.start_url);
    on_message_ = std::move(on_message);
    on_external_link_ = std::move(on_external_link);

    WebKitWebContext* context = webkit_web_context_new();
    // The scheme has to be known to the context before the page is loaded, as every asset request
    // of the page then ends in on_scheme_request.
    webkit_web_context_register_uri_scheme(context, page.scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page.scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(content, "script-message-received::quorvin", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kHandlerName, kBridgeWorld);
    std::string glue(page.glue_script);
    // The glue runs in the page's own world, where page scripts can call it, and at document
    // start, so it exists before the first of them runs. A null allow list and block list mean no
    // filtering by address.
    WebKitUserScript* script =
        webkit_user_script_new(glue.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps its own reference to the script, so the one from the constructor
    // is given back.
    webkit_user_script_unref(script);
    std::string forwarder = forwarder_script(origin_);
    // Same moment and frame as the glue, but in the separate world where the message handler is
    // registered. The two scripts share the document but not their variables, which is why a
    // message crosses as an attribute and an event.
    WebKitUserScript* forward = webkit_user_script_new_for_world(
        forwarder.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, forward);
    webkit_user_script_unref(forward);

    // The context and the content manager can only be set while the view is constructed, hence
    // g_object_new with properties. The view takes references of its own, so the local ones are
    // dropped right after.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
    // The web inspector is available only when the build sets LAUNCHER_DEV_SERVER.
    webkit_settings_set_enable_developer_extras(web_settings, LAUNCHER_DEV_SERVER ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);

    GdkRGBA background{};
    if (gdk_rgba_parse(&background, window.background.c_str())) {
        webkit_web_view_set_background_color(view_, &background);
    }

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The web view's colour covers only the view, so the window behind it gets the same colour
    // through a style rule. A fully transparent colour adds no rule and leaves the theme's
    // background.
    if (background.alpha > 0) {
        GtkCssProvider* css = gtk_css_provider_new();
        std::string rule = "window { background-color: " + window.background + "; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The style context holds its own reference to the provider.
        g_object_unref(css);
    }
    gtk_window_set_title(GTK_WINDOW(window_), window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), window.width, window.height);
    // A size request is a minimum: the user cannot shrink the window below the configured size. It
    // also fixes the size of a window that is not resizable, for which GTK goes by the request and
    // not by the default size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), window.width, window.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), window.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window_), window.decorated ? TRUE : FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window_), window.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), window.always_on_top ? TRUE : FALSE);
    gtk_window_set_role(GTK_WINDOW(window_), window.label.c_str());
    if (window.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    if (window.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    if (window.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));

    // WebKit starts its processes for the page in the background while the session bus is asked about
    // another launcher; a window that hands over is destroyed before it was ever shown.
    webkit_web_view_load_uri(view_, page.start_url.c_str());
    if (hand_over_to_running_instance()) {
        std::cerr << "Quorvin Launcher is already running; its window was brought to the front\n";
        // Without this, destroying the window would call on_destroy, which ends a main loop that
        // has not been started.
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        window_ = nullptr;
        view_ = nullptr;
        g_clear_object(&application_);
        // The application is released and nothing was shown; the caller sees the same success as
        // after a normal end.
        return {};
    }
    // A window configured as invisible is built and its page loaded all the same, and the loop
    // runs without showing it.
    if (window.visible) {
        gtk_widget_show_all(window_);
        if (window.focused) gtk_window_present(GTK_WINDOW(window_));
    }
    {
        std::lock_guard lock(loop_mutex_);
        // Decided in one step with quit(). If quit() came first, the loop is skipped; if it comes
        // later, it finds running_ set and queues a task that ends the loop, even when gtk_main
        // has not been entered yet.
        running_ = !quit_requested_;
    }
    if (running_) gtk_main();
    {
        std::lock_guard lock(loop_mutex_);
        running_ = false;
    }
    // Still set only when the loop ended, or was skipped, without the window being destroyed,
    // since on_destroy clears it.
    if (window_) {
        // Ended by quit(): the window goes without ending a loop that has already ended.
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        window_ = nullptr;
        view_ = nullptr;
    }
    if (application_) {
        // Disconnected before the reference is dropped, so that a late activation cannot reach
        // this object if something else keeps the application alive.
        g_signal_handlers_disconnect_by_data(application_, this);
        g_clear_object(&application_);
    }
    return {};
}

void GtkWebViewBackend::dispatch(std::function<void()> task) {
    // May be called from any thread, as GLib locks the context when a source is added. Default
    // priority, not the lower idle priority, keeps redraws and input from holding tasks back, and
    // sources of equal priority run in the order they were added. The heap copy belongs to the
    // source, which frees it through free_task.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
}

void GtkWebViewBackend::dispatch_after(std::chrono::milliseconds delay, std::function<void()> task) {
    // The delay is narrowed to an unsigned count of milliseconds, so it must not be negative: -1
    // would become a wait of about 49 days. The task runs no earlier than the delay, and later if
    // the loop is busy.
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task,
                       new std::function<void()>(std::move(task)), free_task);
}

// Queued even when called on the main thread, so scripts from different threads reach the page in
// the order they were queued.
void GtkWebViewBackend::evaluate(std::string script) {
    dispatch([this, script = std::move(script)] {
        // Checked when the task runs, not when it is queued, because the window may have been
        // destroyed in between; the script is then dropped.
        if (!view_) return;
        // The length is passed because the script need not end at its first null byte. No callback
        // is given, so a script's result and its errors are not reported.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void GtkWebViewBackend::quit() {
    std::lock_guard lock(loop_mutex_);
    quit_requested_ = true;
    // The loop must be ended from inside itself on the main thread, hence the queued task. Before
    // the loop runs, the flag alone is enough, as run() reads it under the same lock.
    if (running_) dispatch([] { gtk_main_quit(); });
}

void GtkWebViewBackend::close_window() {
    // Let the reply evaluated just before reach the page, then close as the platform's close button does.
    dispatch([this] {
        // A close request goes through the delete event, which nothing here intercepts, so GTK
        // destroys the window and on_destroy ends the loop.
        if (window_) gtk_window_close(GTK_WINDOW(window_));
    });
}

// The window manager takes over the move and needs the button, the root coordinates and the time
// of the press that began it. The page's request arrives later as a message without these, so they
// come from the press kept by on_button_press.
runtime::Status GtkWebViewBackend::start_dragging() {
    if (!window_ || !last_press_)
        return runtime::fail("Cannot start dragging: no mouse button is held on the window");
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_->button),
                               static_cast<gint>(last_press_->x_root), static_cast<gint>(last_press_->y_root),
                               last_press_->time);
    return {};
}

// Reads the state from GTK each time, so it stays right when the user or the window manager
// maximized the window.
void GtkWebViewBackend::toggle_maximize() {
    if (!window_) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
        gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
        gtk_window_maximize(GTK_WINDOW(window_));
    }
}

void GtkWebViewBackend::minimize() {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

// Answers by name, in the JSON shape the page expects: plain values, {x, y} or {width, height}.
// Must run on the main thread, as it reads GTK state directly.
runtime::Result<Json> GtkWebViewBackend::query(std::string_view name) {
    if (!window_) return runtime::fail("The window is closed");
    auto* window = GTK_WINDOW(window_);
    // Null until the window is realized. The state then counts as 0, so the flags taken from it
    // read false.
    GdkWindow* surface = gtk_widget_get_window(window_);
    auto state = surface ? gdk_window_get_state(surface) : GdkWindowState(0);
    auto flag = [&](GdkWindowState bit) { return Json((state & bit) != 0); };
    if (name == "title") return Json(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
    if (name == "theme") {
        gboolean prefer_dark = FALSE;
        gchar* theme = nullptr;
        // Reading a string property gives a copy, freed below. Either the dark preference or the
        // theme's name decides: "Adwaita-dark" counts as dark even when the preference is off.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                     "gtk-theme-name", &theme, nullptr);
        bool dark = prefer_dark || (theme && std::string_view(theme).ends_with("-dark"));
        g_free(theme);
        return Json(dark ? "dark" : "light");
    }
    if (name == "scale_factor") return Json(gtk_widget_get_scale_factor(window_));
    if (name == "inner_position" || name == "outer_position") {
        int x = 0;
        int y = 0;
        // The inner position is the origin of the drawing surface on the screen; the outer one is
        // what GTK reports for the window with its frame. Without a surface the inner query falls
        // back to the outer position.
        if (surface && name == "inner_position") {
            gdk_window_get_origin(surface, &x, &y);
        } else {
            gtk_window_get_position(window, &x, &y);
        }
        return point(x, y);
    }
    if (name == "inner_size" || name == "outer_size") {
        int width = 0;
        int height = 0;
        gtk_window_get_size(window, &width, &height);
        return extent(width, height);
    }
    if (name == "cursor_position") {
        int x = 0;
        int y = 0;
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        // A display without a seat or pointer leaves the position at 0, 0.
        if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
            gdk_device_get_position(pointer, nullptr, &x, &y);
        }
        return point(x, y);
    }
    if (name == "monitors") {
        Json monitors = Json::array();
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            // The model may be null, and a null pointer cannot become JSON text, so the name is
            // then empty.
            const char* model = gdk_monitor_get_model(monitor);
            monitors.push_back(Json{{"name", model ? model : ""},
                                    {"position", point(area.x, area.y)},
                                    {"size", extent(area.width, area.height)},
                                    {"scale_factor", gdk_monitor_get_scale_factor(monitor)}});
        }
        return monitors;
    }
    // There is only one window, so the list holds its configured label alone.
    if (name == "all_windows") return Json::array({settings_.label});
    if (name == "is_visible") return Json(gtk_widget_is_visible(window_) == TRUE);
    if (name == "is_focused") return Json(gtk_window_is_active(window) == TRUE);
    if (name == "is_enabled") return Json(gtk_widget_is_sensitive(window_) == TRUE);
    if (name == "is_decorated") return Json(gtk_window_get_decorated(window) == TRUE);
    if (name == "is_resizable") return Json(gtk_window_get_resizable(window) == TRUE);
    if (name == "is_closable") return Json(gtk_window_get_deletable(window) == TRUE);
    // This and the next answer repeat the configured settings; GTK is not asked.
    if (name == "is_minimizable") return Json(settings_.minimizable);
    if (name == "is_maximizable") return Json(settings_.maximizable);
    if (name == "is_minimized") return flag(GDK_WINDOW_STATE_ICONIFIED);
    if (name == "is_maximized") return Json(gtk_window_is_maximized(window) == TRUE);
    if (name == "is_fullscreen") return flag(GDK_WINDOW_STATE_FULLSCREEN);
    if (name == "is_always_on_top") return flag(GDK_WINDOW_STATE_ABOVE);
    return runtime::fail("Unknown window query: " + std::string(name));
}

runtime::Result<Json> GtkWebViewBackend::message_dialog(const MessageDialogRequest& request) {
    // An "error" or "warning" level decides the icon before the kind does, while the buttons
    // depend on the kind alone. So an "ask" with level "warning" shows the warning icon with Yes
    // and No, and without a level it shows the question icon.
    GtkMessageType type = request.level == "error"     ? GTK_MESSAGE_ERROR
                          : request.level == "warning" ? GTK_MESSAGE_WARNING
                          : request.kind == "message"  ? GTK_MESSAGE_INFO
                                                       : GTK_MESSAGE_QUESTION;
    GtkButtonsType buttons = request.kind == "ask"       ? GTK_BUTTONS_YES_NO
                             : request.kind == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                         : GTK_BUTTONS_OK;
    // The text is passed as an argument of "%s", so a percent sign in it is shown and not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                                               type, buttons, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.value_or(settings_.title).c_str());
    // Runs a nested main loop: queued tasks, timers and page events go on being handled while this
    // call waits for the answer.
    gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (request.kind == "message") return Json(nullptr);
    // Only Yes or OK counts as true. Closing the dialog in another way gives a different response
    // and so false.
    return Json(answer == GTK_RESPONSE_YES || answer == GTK_RESPONSE_OK);
}

runtime::Result<Json> GtkWebViewBackend::file_dialog(bool save, const std::optional<std::string>& title,
                                                     const std::optional<std::string>& default_path) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title ? title->c_str() : (save ? "Save" : "Open"), window_ ? GTK_WINDOW(window_) : nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (default_path) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), default_path->c_str());
    // Null is the answer when the user cancels, and also when the choice has no local path.
    Json answer = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (path) answer = Json(std::string(path));
        g_free(path);
    }
    // A native chooser is a plain object and not a widget, so it is released by dropping the
    // reference, not by gtk_widget_destroy.
    g_object_unref(chooser);
    return answer;
}

// Serves one request of the page: the path is resolved to an entry of the asset table, unpacked in
// memory and returned with its content type and policy. A missing asset and a failed decompression
// take the same error path.
void GtkWebViewBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebViewBackend*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = resolve_asset(self->page_.assets, path ? path : "/");
    auto bytes =
        asset ? decompress_asset(*asset) : runtime::Result<std::string>(runtime::fail("No page to serve"));
    if (!bytes) {
        GError* error =
            g_error_new_literal(g_quark_from_static_string("quorvin-assets"), 404, bytes.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        // WebKit keeps a copy of the error, so this one is freed here.
        g_error_free(error);
        return;
    }
    auto size = static_cast<gssize>(bytes->size());
    // Copies the data, because WebKit may read the stream after this function has returned and its
    // local string is gone.
    GBytes* body = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    std::string type(content_type_for(asset->path));
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // An empty policy sends no header at all, which leaves the page unrestricted by this route.
    if (!self->page_.content_security_policy.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    self->page_.content_security_policy.c_str());
        // The response takes the headers over.
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the response hold the references they need, so the local ones are released
    // in every successful case.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// Looks at the address the view shows now, so it holds for the top page. A view that is gone or
// has no address yet counts as foreign.
bool GtkWebViewBackend::from_own_page() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && same_origin(uri, origin_);
}

void GtkWebViewBackend::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                          gpointer data) {
    auto* self = static_cast<GtkWebViewBackend*>(data);
    // Repeats on the shell's side the origin check that the forwarder makes in the page, so a
    // message is dropped here even if the view has moved elsewhere.
    if (!self->from_own_page()) {
        std::cerr << "bridge: message from a foreign page ignored\n";
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        std::cerr << "bridge: message is not a string\n";
        return;
    }
    // The returned text is a new allocation and is freed once the parser has read it; the value
    // itself belongs to the result and is not released here.
    gchar* text = jsc_value_to_string(value);
    auto message = parse_bridge_message(text ? text : "");
    g_free(text);
    if (!message) {
        std::cerr << message.error() << '\n';
        return;
    }
    // Runs on the main thread inside the signal, so a handler that blocks also stops the window
    // from redrawing.
    self->on_message_(std::move(*message));
}

gboolean GtkWebViewBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebViewBackend*>(data);
    // Returning FALSE leaves other decisions, such as those about responses, to WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_origin(target, self->origin_)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The window only ever shows the launcher's own page; a link elsewhere goes to the system's browser.
    webkit_policy_decision_ignore(decision);
    // Only a navigation that came from a user's click or key press is passed on, so a script or
    // redirect alone cannot open the browser. TRUE tells WebKit that the decision has been made.
    if (webkit_navigation_action_is_user_gesture(action) && self->on_external_link_)
        self->on_external_link_(target);
    return TRUE;
}

gboolean GtkWebViewBackend::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                                  gpointer) {
    // Every request, such as for the camera, location or notifications, is refused without asking
    // the user; TRUE marks it as handled.
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean GtkWebViewBackend::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkWebViewBackend*>(data);
    // Double and triple clicks arrive as additional event types and are left out. The copy takes
    // no references to the objects the event points to, so later code may read only its plain
    // numbers. FALSE below lets the view handle the press as usual.
    if (event->type == GDK_BUTTON_PRESS) self->last_press_ = *event;
    return FALSE;
}

// Runs when the user or close_window() closes the window. The pointers are cleared first, so tasks
// still queued find them null. run() disconnects this handler before it destroys the window
// itself, so the loop is not ended twice.
void GtkWebViewBackend::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWebViewBackend*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    // Closing the one window ends the application.
    gtk_main_quit();
}

}  // namespace

// The class is local to this file, so callers get it only through the interface and own the
// result.
std::unique_ptr<WebViewBackend> make_gtk_backend() {
    return std::make_unique<GtkWebViewBackend>();
}

}  // namespace shell
