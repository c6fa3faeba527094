#pragma once
// The toolkit's side of the application object and of each window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lumivora/platform/app.hpp"

namespace lumivora::platform {

struct WindowState {
    std::string label;
    GtkWindow* window = nullptr;      // owned by GTK's toplevel list
    GtkWidget* header_bar = nullptr;
    GtkWidget* content = nullptr;     // vertical box holding the web view
    WebKitWebView* view = nullptr;    // owned by `window`
    std::function<bool(const Url&)> media_capture;
};

struct App::Internals {
    std::thread::id main_thread;
    bool loop_running = false;
    bool exit_requested = false;
    int exit_code = 0;
    std::optional<Error> setup_error;

    // Written on the main thread only; read under the mutex from any thread.
    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;

    // Created with the first window (see web_context.cpp).
    WebKitWebContext* web_context = nullptr;
    GdkPixbuf* window_icon = nullptr;
};

// The shared web context with its persistent data store and the embedded
// asset scheme; made on first use. Main thread only.
Result<WebKitWebContext*> shared_web_context(App& app);

// Each concern of a new window wires itself up in its own file, on the main
// thread, after the widgets exist and before the first page loads.
void attach_navigation(App& app, const std::shared_ptr<WindowState>& state, const WindowBuilder::Settings& settings);
void attach_page_bridge(App& app, const std::shared_ptr<WindowState>& state);
void attach_menu_bar(App& app, const std::shared_ptr<WindowState>& state);

}  // namespace lumivora::platform
