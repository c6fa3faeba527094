// Opening addresses and revealing files through the desktop: GIO picks the
// user's default application, and the file manager is asked over D-Bus
// (org.freedesktop.FileManager1), which every common Linux file manager
// implements.

#include "lumivora/platform/opener.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "glib_callbacks.hpp"
#include "glib_ptr.hpp"
#include "lumivora/platform/app.hpp"

namespace lumivora::platform {

namespace {

constexpr const char* file_manager_name = "org.freedesktop.FileManager1";
constexpr const char* file_manager_path = "/org/freedesktop/FileManager1";

// Main thread: the launch context ties the started application to our
// display (startup notification, focus).
void launch_default(const std::string& uri) {
    GObjectPtr<GdkAppLaunchContext> context(gdk_display_get_app_launch_context(gdk_display_get_default()));
    // Nobody is told: a link that finds no application simply does nothing.
    auto done = when_ready([](GObject*, GAsyncResult* result) {
        (void)g_app_info_launch_default_for_uri_finish(result, nullptr);
    });
    g_app_info_launch_default_for_uri_async(uri.c_str(), context ? G_APP_LAUNCH_CONTEXT(context.get()) : nullptr,
                                            nullptr, done.callback, done.data);
}

struct RevealJob {
    std::string file_uri;
    std::string folder_uri;
};

// Asks the file manager to show the file; when it cannot, the folder opens
// in the default application for folders.
void show_items(const RevealJob& job, GDBusConnection* bus) {
    const char* uris[] = {job.file_uri.c_str(), nullptr};
    // Floating: the call takes it.
    GVariant* arguments = g_variant_new("(^ass)", uris, "");
    auto done = when_ready([folder_uri = job.folder_uri](GObject* source, GAsyncResult* result) {
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        if (!reply) launch_default(folder_uri);
    });
    // The call may start the file manager on the bus; that is what it is for.
    g_dbus_connection_call(bus, file_manager_name, file_manager_path, file_manager_name, "ShowItems", arguments,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done.callback, done.data);
}

}  // namespace

Result<void> Opener::initialise(App& app, const Json*) {
    app_ = &app;
    return {};
}

Result<void> Opener::open_url(std::string_view url) const {
    if (url.empty()) return Error{"no address to open"};
    if (!app_) return Error{"the opener service is not initialised"};
    // Every address that leaves the application passes here.
    auto address = address_for_desktop(url);
    if (!address) return Error{"the address is not handed to another program: " + std::string(url)};
    app_->run_on_main_thread([uri = std::move(*address)] { launch_default(uri); });
    return {};
}

Result<void> Opener::reveal_item(std::string_view path) const {
    if (!app_) return Error{"the opener service is not initialised"};
    const std::string given(path);
    char resolved[PATH_MAX];
    if (!realpath(given.c_str(), resolved)) return Error{"cannot resolve " + given + ": " + std::strerror(errno)};

    GLibError error;
    GCharPtr file_uri(g_filename_to_uri(resolved, nullptr, error.out()));
    if (!file_uri) return error.to_error("cannot reveal " + std::string(resolved));
    GCharPtr folder(g_path_get_dirname(resolved));
    GCharPtr folder_uri(g_filename_to_uri(folder.get(), nullptr, nullptr));
    if (!folder_uri) return Error{"cannot reveal " + std::string(resolved)};

    app_->run_on_main_thread([job = RevealJob{file_uri.get(), folder_uri.get()}] {
        auto done = when_ready([job](GObject*, GAsyncResult* result) {
            GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, nullptr));
            if (bus) {
                show_items(job, bus.get());
            } else {
                launch_default(job.folder_uri);
            }
        });
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, done.callback, done.data);
    });
    return {};
}

}  // namespace lumivora::platform
