#pragma once
// The application object: owns the configuration, the platform services and
// every window (by label), and runs the GTK main loop on the main thread.

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lumivora/app_context.hpp"
#include "lumivora/platform/events.hpp"
#include "lumivora/platform/menu.hpp"
#include "lumivora/platform/runtime.hpp"
#include "lumivora/platform/service.hpp"
#include "lumivora/platform/window.hpp"
#include "lumivora/result.hpp"

namespace lumivora::platform {

class App;

using MenuBuilder = std::function<Result<MenuBar>(App&)>;
using MenuEventHandler = std::function<void(App&, const MenuEvent&)>;
using SetupHook = std::function<Result<void>(App&)>;

class AppBuilder {
public:
    AppBuilder& menu(MenuBuilder builder);
    AppBuilder& on_menu_event(MenuEventHandler handler);
    AppBuilder& service(std::unique_ptr<Service> service);
    AppBuilder& setup(SetupHook hook);

    // Creates the event loop and the application object, builds and installs
    // the menu bar, and initialises the services in registration order.
    // Main thread only.
    Result<std::unique_ptr<App>> build(AppContext context);

private:
    MenuBuilder menu_builder_;
    MenuEventHandler menu_handler_;
    SetupHook setup_;
    std::vector<std::unique_ptr<Service>> services_;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppContext& context() const { return context_; }
    // The access control, the one part of the context that changes at run
    // time, sits behind its own lock: `fn` runs with it held and must not
    // call back into the application.
    template <class F>
    decltype(auto) with_access_control(F&& fn) {
        std::lock_guard lock(access_control_mutex_);
        return fn(context_.access_control);
    }
    const AppConfig& config() const { return context_.config; }
    const PackageInfo& package_info() const { return context_.package_info; }

    // Runs the event loop until the application quits; calls the setup hook
    // in the loop's first iteration. Returns the exit code, or the setup
    // hook's error ("error encountered during setup hook: …"), in which case
    // the services are not offered the exit event.
    Result<int> run();
    // Ends the event loop; callable from any thread.
    void exit(int code);
    // Ends the event loop as exit does (the services get the exit event),
    // then starts the executable this process was started from again, with
    // the same arguments, and ends this process with status 0. Called off
    // the main thread it never returns (restart.cpp).
    void restart();

    // Open web-view windows by label. Callable from any thread.
    std::map<std::string, Window> webview_windows();
    std::optional<Window> get_webview_window(std::string_view label);

    bool on_main_thread() const;
    // At once when already on the main thread, queued to the loop otherwise.
    void run_on_main_thread(std::function<void()> work);
    // Runs `fn` on the main thread and waits for its result. A worker may
    // wait for the main thread, never the other way round.
    template <class F>
    auto run_on_main_sync(F fn) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (on_main_thread()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto result = task->get_future();
        run_on_main_thread([task] { (*task)(); });
        return result.get();
    }

    Runtime& runtime() { return runtime_; }

    // The menu bar built while the application was built; empty without a
    // menu builder.
    const MenuBar& menu_bar() const;
    // Hands the activation of a menu item with an id to the menu-event
    // handler. Main thread only.
    void dispatch_menu_event(const MenuEvent& event);

    // Application-wide events. Handlers run on the main thread in the order
    // they were registered: at once when emit is called there, queued to
    // the loop otherwise. Both callable from any thread.
    EventId listen(std::string event, EventHandler handler);
    void emit(std::string event, std::string payload);

    template <class S>
    S* service() {
        for (auto& s : services_) {
            if (auto* found = dynamic_cast<S*>(s.get())) return found;
        }
        return nullptr;
    }

    // Offers a window about to be shown for the first time to every service,
    // in registration order.
    void notify_window_building(const Window& window) {
        for (auto& s : services_) s->on_window_building(*this, window);
    }

    // Offers a freshly built window to every service, in registration order.
    void notify_window_created(const Window& window) {
        for (auto& s : services_) s->on_window_created(*this, window);
    }

    struct Internals;  // the toolkit's side, defined by the window shell
    Internals& internals() { return *internals_; }

private:
    friend class AppBuilder;
    explicit App(AppContext context);

    AppContext context_;
    std::mutex access_control_mutex_;
    std::vector<std::unique_ptr<Service>> services_;
    MenuEventHandler menu_handler_;
    SetupHook setup_;
    Runtime runtime_;
    EventBus events_;
    std::unique_ptr<Internals> internals_;
};

}  // namespace lumivora::platform
