#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <vector>

#include "glib_callbacks.hpp"
#include "glib_ptr.hpp"
#include "internals.hpp"

namespace lumivora::platform {

namespace {

// The end of a desktop session (SIGTERM), a closed terminal (SIGHUP) and
// Ctrl+C (SIGINT) quit the way the quit command does, so the exit event runs
// and the services save what they keep. GLib turns the signal into an event
// of the loop, so the quit runs on the main thread.
gboolean on_quit_signal(gpointer data) {
    static_cast<App*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

AppBuilder& AppBuilder::menu(MenuBuilder builder) {
    menu_builder_ = std::move(builder);
    return *this;
}

AppBuilder& AppBuilder::on_menu_event(MenuEventHandler handler) {
    menu_handler_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::service(std::unique_ptr<Service> service) {
    services_.push_back(std::move(service));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context) {
    g_set_prgname("lumivora");
    g_set_application_name(context.config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
    // The header bar is drawn in the window's dark colour; the dark variant
    // keeps the window buttons legible on it.
    // GTK parses the whole theme when it makes its settings object and again
    // whenever this preference changes, so setting it afterwards parsed the
    // theme twice before the first window. Made the settings' starting
    // value, it gives one parse, of the dark variant; the desktop's own
    // settings still apply on top and are overridden as before.
    {
        GPtr<GObjectClass, g_type_class_unref> settings_class(
            static_cast<GObjectClass*>(g_type_class_ref(GTK_TYPE_SETTINGS)));
        GParamSpec* dark_spec = g_object_class_find_property(settings_class.get(), "gtk-application-prefer-dark-theme");
        if (dark_spec && G_IS_PARAM_SPEC_BOOLEAN(dark_spec)) G_PARAM_SPEC_BOOLEAN(dark_spec)->default_value = TRUE;
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        if (!dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }

    std::unique_ptr<App> app(new App(std::move(context)));
    remember_launch(*app);
    app->menu_handler_ = std::move(menu_handler_);
    app->setup_ = std::move(setup_);

    const WindowIcon& icon = app->context().default_window_icon;
    if (icon.rgba.size() == size_t{icon.width} * icon.height * 4 && icon.width > 0) {
        GBytesPtr bytes(g_bytes_new_static(icon.rgba.data(), icon.rgba.size()));
        app->internals_->window_icon.reset(
            gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
        gtk_window_set_default_icon(app->internals_->window_icon.get());
    }

    if (menu_builder_) {
        auto menu = menu_builder_(*app);
        if (!menu) return menu.error();
        app->internals_->menu_bar = std::move(*menu);
    }

    for (auto& service : services_) {
        app->services_.push_back(std::move(service));
        Service& added = *app->services_.back();
        auto initialised = added.initialise(*app, app->config().plugins.find(added.name()));
        if (!initialised) return initialised.error();
    }
    return app;
}

App::App(AppContext context) : context_(std::move(context)), internals_(std::make_unique<Internals>()) {
    internals_->main_thread = std::this_thread::get_id();
}

App::~App() = default;

bool App::on_main_thread() const { return std::this_thread::get_id() == internals_->main_thread; }

void App::run_on_main_thread(std::function<void()> work) {
    if (on_main_thread()) {
        work();
        return;
    }
    add_idle(G_PRIORITY_DEFAULT, std::move(work));
}

Result<int> App::run() {
    // The setup hook runs in the loop's first iteration, before any other
    // event reaches the shell's handlers.
    add_idle(G_PRIORITY_HIGH, [this] {
        if (!setup_) return;
        auto done = setup_(*this);
        if (!done) {
            internals_->setup_error = Error{"error encountered during setup hook: " + done.error().message};
            gtk_main_quit();
        }
    });

    std::vector<guint> quit_signals;
    for (int signum : {SIGTERM, SIGHUP, SIGINT}) quit_signals.push_back(g_unix_signal_add(signum, on_quit_signal, this));

    internals_->loop_running = true;
    if (!internals_->exit_requested) gtk_main();
    internals_->loop_running = false;

    // Nothing dispatches them once the loop has ended: removing them gives
    // the signals their default action back, so a second one ends a quit
    // that does not finish.
    for (guint source : quit_signals) g_source_remove(source);

    if (internals_->setup_error) return *internals_->setup_error;
    for (auto& service : services_) service->on_exit(*this);
    relaunch_if_requested(*this);
    return internals_->exit_code;
}

void App::exit(int code) {
    run_on_main_thread([this, code] {
        if (internals_->exit_requested) return;
        internals_->exit_requested = true;
        internals_->exit_code = code;
        if (internals_->loop_running) gtk_main_quit();
    });
}

std::map<std::string, Window> App::webview_windows() {
    std::map<std::string, Window> result;
    std::lock_guard lock(internals_->windows_mutex);
    for (const auto& [label, native] : internals_->windows) result.emplace(label, Window(*this, label, native));
    return result;
}

std::shared_ptr<NativeWindow> open_native_window(App& app, std::string_view label) {
    auto& internals = app.internals();
    std::lock_guard lock(internals.windows_mutex);
    auto found = internals.windows.find(label);
    if (found == internals.windows.end() || !found->second->window) return nullptr;
    return found->second;
}

std::vector<std::shared_ptr<NativeWindow>> native_windows(App& app) {
    std::vector<std::shared_ptr<NativeWindow>> result;
    auto& internals = app.internals();
    std::lock_guard lock(internals.windows_mutex);
    for (const auto& [label, native] : internals.windows) result.push_back(native);
    return result;
}

std::optional<Window> App::get_webview_window(std::string_view label) {
    std::lock_guard lock(internals_->windows_mutex);
    auto found = internals_->windows.find(label);
    if (found == internals_->windows.end()) return std::nullopt;
    return Window(*this, found->first, found->second);
}

}  // namespace lumivora::platform
