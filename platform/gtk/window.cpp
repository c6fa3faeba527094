/*
 * Builds GTK windows that host WebKit views and drives them afterwards. WindowBuilder gathers
 * settings through chained setters, then build runs on the main thread: it refuses a label already
 * in use, takes the shared web context, sets up scripts and web settings, and lays out the window,
 * header bar and content box. It then registers a NativeWindow under its label in
 * internals.windows and attaches navigation, the page bridge and the menu bar. Window is a handle
 * holding a weak pointer to that NativeWindow; each of its methods runs on the main thread through
 * with_native. Destroying a window removes it from the registry and clears its widget pointers,
 * and when the last one goes the application exits.
 */
#include <gdk/gdkx.h>

#include <cstdio>

#include "glib_callbacks.hpp"
#include "glib_ptr.hpp"
#include "internals.hpp"
#include "lumivora/platform/asset_resolver.hpp"

namespace lumivora::platform {

namespace {

Error window_closed(const std::string& label) { return Error{"window " + label + " is closed"}; }

// Scales 0–255 channels to GDK's 0–1 range, e.g. 255 gives 1.0 and 128 gives about 0.502.
GdkRGBA to_rgba(Color c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// The window and its header bar take the colour through a provider of their
// own, so one window's colour never leaks into another's.
void paint_background(GtkWidget* window, GtkWidget* header_bar, Color c) {
    // Even with every channel at 255, the whole rule set stays well under 256 bytes.
    char css[256];
    std::snprintf(css, sizeof css,
                  "window.lumivora-window, headerbar.lumivora-titlebar { background: rgba(%u,%u,%u,%.3f); }"
                  "headerbar.lumivora-titlebar { border: none; box-shadow: none; }",
                  c.r, c.g, c.b, c.a / 255.0);
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    for (GtkWidget* widget : {window, header_bar}) {
        if (!widget) continue;
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
}

// Camera and microphone requests, decided by the window's hook from the
// address of its top-level page.
gboolean decide_permission(const std::weak_ptr<NativeWindow>& weak, WebKitWebView* view,
                           WebKitPermissionRequest* request) {
    // Other kinds of request return FALSE, which leaves them to any other handler and to WebKit's
    // default.
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto native = weak.lock();
    const gchar* uri = webkit_web_view_get_uri(view);
    bool allow = false;
    // The request is denied if the window is already forgotten, has no hook, or its page has no
    // address or one that does not parse.
    if (native && native->media_capture && uri) {
        if (auto page = parse_url(uri)) allow = native->media_capture(*page);
    }
    if (allow) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    // TRUE tells WebKit this request has been answered here.
    return TRUE;
}

void forget_window(App& app, const std::weak_ptr<NativeWindow>& weak) {
    auto native = weak.lock();
    if (!native) return;
    bool last = false;
    {
        auto& internals = app.internals();
        std::lock_guard lock(internals.windows_mutex);
        // Erasing the entry and testing for an empty registry happen under one lock, so the test
        // sees the registry exactly as this erase left it.
        internals.windows.erase(native->label);
        last = internals.windows.empty();
    }
    // Once window is null, with_native reports every later call on a Window handle as closed.
    native->window = nullptr;
    native->view = nullptr;
    native->header_bar = nullptr;
    native->content = nullptr;
    // Nothing keeps the application alive without a window.
    if (last) app.exit(0);
}

}  // namespace

Window::Window(App& app, std::string label, std::weak_ptr<NativeWindow> native)
    : app_(&app), label_(std::move(label)), native_(std::move(native)) {}

// Runs fn on the main thread against the live NativeWindow. The closed check runs in the same
// task, and fn's result type must be constructible from an Error, because the closed case returns
// one.
template <class F>
auto Window::with_native(F fn) const {
    return app_->run_on_main_sync([this, &fn]() -> decltype(fn(std::declval<NativeWindow&>())) {
        auto native = native_.lock();
        if (!native || !native->window) return window_closed(label_);
        return fn(*native);
    });
}

// No completion callback is given, so the script's result and any error go unreported; success
// only means the script was handed to WebKit.
Result<void> Window::eval(std::string script) const {
    return with_native([&](NativeWindow& w) -> Result<void> {
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return {};
    });
}

// The factor goes straight to WebKit, where 1.0 is normal size.
Result<void> Window::set_zoom(double factor) const {
    return with_native([&](NativeWindow& w) -> Result<void> {
        webkit_web_view_set_zoom_level(w.view, factor);
        return {};
    });
}

Result<bool> Window::is_focused() const {
    // Active means the window currently has the toplevel focus.
    return with_native([](NativeWindow& w) -> Result<bool> { return gtk_window_is_active(w.window) != FALSE; });
}

Result<void> Window::navigate(const Url& url) const {
    return with_native([&](NativeWindow& w) -> Result<void> {
        webkit_web_view_load_uri(w.view, url.href().c_str());
        return {};
    });
}

Result<void> Window::show() const {
    return with_native([](NativeWindow& w) -> Result<void> {
        gtk_widget_show(GTK_WIDGET(w.window));
        return {};
    });
}

Result<void> Window::set_focus() const {
    return with_native([](NativeWindow& w) -> Result<void> {
        // Without a timestamp an X window manager takes an activation that
        // no user input of ours caused for focus stealing, and refuses it.
        guint32 now = GDK_CURRENT_TIME;
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w.window));
        // On X11 the server's current time is used; on other backends, or before the window is
        // realised, GDK_CURRENT_TIME stays.
        if (surface && GDK_IS_X11_WINDOW(surface)) now = gdk_x11_get_server_time(surface);
        gtk_window_present_with_time(w.window, now);
        return {};
    });
}

Result<void> Window::unminimize() const {
    return with_native([](NativeWindow& w) -> Result<void> {
        gtk_window_deiconify(w.window);
        return {};
    });
}

Result<void> Window::close() const {
    return with_native([](NativeWindow& w) -> Result<void> {
        gtk_window_close(w.window);
        return {};
    });
}

// Only the label and address are set; every other setting starts default-constructed.
WindowBuilder::WindowBuilder(App& app, std::string label, WebviewUrl url)
    : app_(&app), settings_{std::move(label), std::move(url), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}} {}

WindowBuilder& WindowBuilder::title(std::string title) {
    settings_.title = std::move(title);
    return *this;
}
WindowBuilder& WindowBuilder::inner_size(LogicalSize size) {
    settings_.inner_size = size;
    return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(LogicalSize size) {
    settings_.min_inner_size = size;
    return *this;
}
WindowBuilder& WindowBuilder::position(LogicalPosition position) {
    settings_.position = position;
    return *this;
}
WindowBuilder& WindowBuilder::user_agent(std::string user_agent) {
    settings_.user_agent = std::move(user_agent);
    return *this;
}
WindowBuilder& WindowBuilder::background_color(Color color) {
    settings_.background = color;
    return *this;
}
// Scripts are kept in call order and installed in that order by build, after the page bridge.
WindowBuilder& WindowBuilder::initialization_script(std::string source, bool main_frame_only) {
    settings_.scripts.push_back({std::move(source), main_frame_only});
    return *this;
}
// main_frame_only keeps its default; only the exclusion from app pages is set.
WindowBuilder& WindowBuilder::initialization_script_except_app_pages(std::string source) {
    settings_.scripts.push_back({.source = std::move(source), .on_app_pages = false});
    return *this;
}
WindowBuilder& WindowBuilder::title_bar_style(TitleBarStyle style) {
    settings_.title_bar_style = style;
    return *this;
}
WindowBuilder& WindowBuilder::hidden_title(bool hidden) {
    settings_.hidden_title = hidden;
    return *this;
}
WindowBuilder& WindowBuilder::on_media_capture_request(std::function<bool(const Url&)> decide) {
    settings_.media_capture = std::move(decide);
    return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHook hook) {
    settings_.navigation = std::move(hook);
    return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook) {
    settings_.new_window = std::move(hook);
    return *this;
}
WindowBuilder& WindowBuilder::on_download(DownloadHook hook) {
    settings_.download = std::move(hook);
    return *this;
}
WindowBuilder& WindowBuilder::popup(PopupFeatures features) {
    settings_.popup = std::move(features);
    return *this;
}

Result<Window> WindowBuilder::build() {
    return app_->run_on_main_sync([this]() -> Result<Window> {
        App& app = *app_;
        const Settings& s = settings_;
        {
            auto& internals = app.internals();
            std::lock_guard lock(internals.windows_mutex);
            // A duplicate label fails here, before any widget or web view is created.
            if (internals.windows.contains(s.label)) return Error{"a window labelled " + s.label + " already exists"};
        }
        auto context = shared_web_context(app);
        if (!context) return context.error();

        // A pop-up's web view exists already (see navigation.cpp), with a
        // content manager of its own that takes this window's scripts.
        GObjectPtr<WebKitWebView> popup_view = settings_.popup ? take_popup_view(*settings_.popup) : nullptr;
        // retain takes a reference of our own, so both branches own the manager the same way.
        GObjectPtr<WebKitUserContentManager> scripts =
            popup_view ? retain(webkit_web_view_get_user_content_manager(popup_view.get()))
                       : GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
        // The page bridge comes first, so the window's own scripts find it.
        install_page_bridge(app, scripts.get());
        // The pattern matches any host and path on the asset scheme, so scripts with on_app_pages
        // false are blocked on every app page.
        const std::string app_pages = std::string(asset_scheme) + "://*/*";
        const char* const not_on_app_pages[] = {app_pages.c_str(), nullptr};
        for (const auto& script : s.scripts) {
            // Each script runs at document start, either in the top frame only or in every frame.
            GPtr<WebKitUserScript, webkit_user_script_unref> user_script(webkit_user_script_new(
                script.source.c_str(),
                script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                script.on_app_pages ? nullptr : not_on_app_pages));
            webkit_user_content_manager_add_script(scripts.get(), user_script.get());
        }

        GObjectPtr<WebKitSettings> web_settings(webkit_settings_new());
        // An empty user agent leaves WebKit's default in place.
        if (!s.user_agent.empty()) webkit_settings_set_user_agent(web_settings.get(), s.user_agent.c_str());
        // Media streams and WebRTC are on for every window; camera and microphone access is still
        // decided per request in decide_permission.
        webkit_settings_set_enable_media_stream(web_settings.get(), TRUE);
        webkit_settings_set_enable_webrtc(web_settings.get(), TRUE);

        auto* view = popup_view ? popup_view.get()
                                : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context,
                                                               "user-content-manager", scripts.get(), "settings",
                                                               web_settings.get(), nullptr));
        // A pop-up's view was created elsewhere, so its settings are replaced here rather than
        // passed at construction.
        if (popup_view) webkit_web_view_set_settings(view, web_settings.get());

        auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window, s.title.c_str());
        gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), "lumivora-window");
        // The inner size is truncated to whole pixels and set only as the default size, so the
        // user can still resize.
        gtk_window_set_default_size(window, static_cast<int>(s.inner_size.width), static_cast<int>(s.inner_size.height));
        if (s.position) gtk_window_move(window, static_cast<int>(s.position->x), static_cast<int>(s.position->y));

        GtkWidget* header_bar = nullptr;
        // A header bar is built for the transparent style or a hidden title; otherwise the window
        // keeps its default decoration.
        if (s.title_bar_style == TitleBarStyle::transparent || s.hidden_title) {
            // A header bar in the window's own colour with only the window
            // buttons: the Linux form of a transparent title bar.
            header_bar = gtk_header_bar_new();
            gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_bar), TRUE);
            // Nothing goes before the colon, so all three buttons sit at the end of the bar.
            gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header_bar), ":minimize,maximize,close");
            // An empty box used as the custom title shows no title text.
            if (s.hidden_title) gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header_bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
            if (s.title_bar_style == TitleBarStyle::transparent) {
                gtk_style_context_add_class(gtk_widget_get_style_context(header_bar), "lumivora-titlebar");
            }
            gtk_window_set_titlebar(window, header_bar);
        }

        if (s.min_inner_size) {
            // A size request on the web view bounds the inner area, whatever
            // the header bar takes.
            gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(s.min_inner_size->width),
                                        static_cast<int>(s.min_inner_size->height));
        }
        if (s.background) {
            GdkRGBA rgba = to_rgba(*s.background);
            webkit_web_view_set_background_color(view, &rgba);
            // The web view, the window and the header bar all get the same colour, so no area
            // shows a different background while a page loads.
            paint_background(GTK_WIDGET(window), header_bar, *s.background);
        }
        // The web view fills a vertical box, so that a menu bar or other
        // chrome can be packed above it without reparenting the view.
        GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(content), GTK_WIDGET(view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), content);

        auto native = std::make_shared<NativeWindow>();
        native->label = s.label;
        native->window = window;
        native->header_bar = header_bar;
        native->content = content;
        native->view = view;
        native->media_capture = s.media_capture;

        // The signal closures hold only this weak pointer, so they never keep the NativeWindow
        // alive themselves.
        const std::weak_ptr<NativeWindow> weak = native;
        connect_signal(view, "permission-request",
                       [weak](WebKitWebView* asking, WebKitPermissionRequest* request) -> gboolean {
                           return decide_permission(weak, asking, request);
                       });
        connect_signal(window, "destroy", [&app, weak](GtkWidget*) { forget_window(app, weak); });
        {
            auto& internals = app.internals();
            std::lock_guard lock(internals.windows_mutex);
            internals.windows.emplace(s.label, native);
        }

        attach_navigation(app, native, s);
        attach_page_bridge(app, native);
        attach_menu_bar(app, native);

        // An external address loads as given; an app path is turned into an address on the asset
        // scheme.
        const std::string address = s.url.is_external() ? s.url.url().href() : asset_url(s.url.app_path());
        // WebKit itself loads the page a pop-up was asked for.
        if (!popup_view) webkit_web_view_load_uri(view, address.c_str());
        // Observers of the building step see the window before it is shown, and observers of
        // creation see it afterwards; both handles share the same NativeWindow.
        app.notify_window_building(Window(app, s.label, native));
        gtk_widget_show_all(GTK_WIDGET(window));

        Window handle(app, s.label, native);
        app.notify_window_created(handle);
        return handle;
    });
}

}  // namespace lumivora::platform
