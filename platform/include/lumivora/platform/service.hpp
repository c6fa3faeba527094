#pragma once
// A platform service: registered on the builder, initialised in registration
// order while the application is built, and offered the exit event in the
// same order.

#include <string_view>

#include "lumivora/app_context.hpp"
#include "lumivora/platform/window.hpp"
#include "lumivora/result.hpp"

namespace lumivora::platform {

class App;

class Service {
public:
    virtual ~Service() = default;
    // The name under which the service's settings live in the plugin section.
    virtual std::string_view name() const = 0;
    // `settings` is the service's plugin entry, or null when it has none.
    virtual Result<void> initialise(App& app, const Json* settings) = 0;
    // A window's widgets exist and it is about to be shown for the first
    // time (main thread): the moment to set where and how it appears.
    virtual void on_window_building(App&, const Window&) {}
    // A window was built and shown (main thread).
    virtual void on_window_created(App&, const Window&) {}
    virtual void on_exit(App&) {}
};

}  // namespace lumivora::platform
