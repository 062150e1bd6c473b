// GIO's default-handler launch.
#include "shell/system_opener.h"

#include <gio/gio.h>

#include <memory>

namespace shell {

// Passes URIs and file locations to the desktop through GIO. open_with_system returns its outcome
// directly, while reveal_in_file_manager starts a D-Bus call and hands a heap-allocated RevealCall
// to on_show_items, which reports the reply. Both copy a GLib error's message before freeing the
// error.
runtime::Status open_with_system(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string reason = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return runtime::fail("Failed to open " + uri + ": " + reason);
}

namespace {

struct RevealCall {
    std::filesystem::path item;
    std::function<void(runtime::Status)> done;
};

// Takes ownership of the RevealCall, so it is freed on either path after done has run.
void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        call->done({});
        return;
    }
    std::string reason = error ? error->message : "no answer";
    if (error) g_error_free(error);
    call->done(runtime::fail("Failed to reveal " + call->item.string() + ": " + reason));
}

}  // namespace

// When the bus or the URI cannot be had, done runs before this function returns; otherwise it runs
// later from on_show_items.
void reveal_in_file_manager(const std::filesystem::path& item, std::function<void(runtime::Status)> done) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    gchar* uri = bus ? g_filename_to_uri(item.c_str(), nullptr, &error) : nullptr;
    if (!bus || !uri) {
        std::string reason = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        if (bus) g_object_unref(bus);
        done(runtime::fail("Failed to reveal " + item.string() + ": " + reason));
        return;
    }
    const gchar* uris[] = {uri, nullptr};
    // "^as" copies the null-terminated array into the variant, so uri can be freed right after the
    // call. Without a reply within 10000 ms, on_show_items receives an error.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_show_items,
                           new RevealCall{item, std::move(done)});
    g_free(uri);
    // The pending call keeps its own reference to the connection.
    g_object_unref(bus);
}

}  // namespace shell
