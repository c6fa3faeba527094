#pragma once
// The toolkit's side of the application object and of each window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "glib_ptr.hpp"
#include "lumivora/platform/app.hpp"

namespace lumivora::platform {

// The widgets behind a `Window` handle. GTK owns them (the toplevel list the
// window, each container its children): these pointers only look, and are
// cleared when the window is destroyed. Main thread only.
struct NativeWindow {
    std::string label;
    GtkWindow* window = nullptr;
    GtkWidget* header_bar = nullptr;  // in `window`, when it has one
    GtkWidget* content = nullptr;     // vertical box holding the web view
    WebKitWebView* view = nullptr;    // in `content`
    std::function<bool(const Url&)> media_capture;
};

struct App::Internals {
    std::thread::id main_thread;
    bool loop_running = false;
    bool exit_requested = false;
    int exit_code = 0;
    std::optional<Error> setup_error;
    // Restart after an installed update (restart.cpp). The executable's path
    // is read at start-up: the update moves the old file away.
    std::mutex restart_mutex;
    bool restart_requested = false;
    bool loop_finished = false;
    std::filesystem::path launch_executable;
    // Installed while the application is built; read-only afterwards.
    MenuBar menu_bar;

    // Written on the main thread only; read under the mutex from any thread.
    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<NativeWindow>, std::less<>> windows;

    // Created with the first window (see web_context.cpp).
    GObjectPtr<WebKitWebContext> web_context;
    GObjectPtr<GdkPixbuf> window_icon;
    // Every content manager with a page bridge, kept for the rest of the run
    // (see install_page_bridge). Main thread only.
    std::vector<GObjectPtr<WebKitUserContentManager>> bridged_content;
};

// The widgets of the window labelled `label` while it is open, or null.
std::shared_ptr<NativeWindow> open_native_window(App& app, std::string_view label);
// Every window's widgets, copied out of the list (a closed window's are
// cleared). Either may be called from any thread.
std::vector<std::shared_ptr<NativeWindow>> native_windows(App& app);

// The shared web context with its persistent data store and the embedded
// asset scheme; made on first use. Main thread only.
Result<WebKitWebContext*> shared_web_context(App& app);

// Each concern of a new window wires itself up in its own file, on the main
// thread, after the widgets exist and before the first page loads.
void attach_navigation(App& app, const std::shared_ptr<NativeWindow>& native, const WindowBuilder::Settings& settings);
// The web view WebKit was given for a pop-up's page, for the window built
// with these features to adopt, or null once taken: every copy of the
// features shares the one view.
GObjectPtr<WebKitWebView> take_popup_view(PopupFeatures& features);
void attach_page_bridge(App& app, const std::shared_ptr<NativeWindow>& native);
// The press of the primary button on this view while it is still held, or
// null (kept by the bridge for the drag strip).
const GdkEventButton* held_primary_press(WebKitWebView* view);
// Puts the page bridge's scripts and message handler into a content manager
// before any other script (once per manager; see bridge.cpp).
void install_page_bridge(App& app, WebKitUserContentManager* scripts);
void attach_menu_bar(App& app, const std::shared_ptr<NativeWindow>& native);

// Restart (restart.cpp): the executable's path is kept while the application
// is built; after the exit event, a requested restart starts it again.
void remember_launch(App& app);
void relaunch_if_requested(App& app);

}  // namespace lumivora::platform
