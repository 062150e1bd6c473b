/* Reference for the shell start-up benchmark: an empty 960x680 WebKitGTK window whose page posts one message. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

/* Opens one window with a web view and loads the page below from memory. When the page's load
   event fires, its script posts to the bench handler, and on_message writes one line to standard
   error. The process then runs on until the window is destroyed, which ends the main loop. */
static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>empty</title></head><body>"
    "<script>window.addEventListener('load', function () {"
    " window.webkit.messageHandlers.bench.postMessage('loaded'); });</script>"
    "</body></html>";

/* Same wording as the launcher's bridge log, so one parser reads both. */
static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
    fprintf(stderr, "bridge: #1 call bench.loaded\n");
    fflush(stderr);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::bench", G_CALLBACK(on_message), NULL);
    /* Registering the name is what makes window.webkit.messageHandlers.bench exist in the page;
       the signal detail after "::" must match it. The callback is connected first, so no message
       can arrive unheard. */
    webkit_user_content_manager_register_script_message_handler(manager, "bench");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "empty_webview");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);

    gtk_main();
    return 0;
}
