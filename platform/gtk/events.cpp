/*
 * Listeners are registered directly, while each emit is queued to the main thread, where the event
 * is dispatched to its listeners.
 */
#include "lumivora/platform/app.hpp"

namespace lumivora::platform {

EventId App::listen(std::string event, EventHandler handler) {
    return events_.listen(std::move(event), std::move(handler));
}

void App::emit(std::string event, std::string payload) {
    run_on_main_thread([this, event = Event{std::move(event), std::move(payload)}] { events_.dispatch(event); });
}

}  // namespace lumivora::platform
