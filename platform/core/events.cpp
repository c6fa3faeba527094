#include "lumivora/platform/events.hpp"

namespace lumivora::platform {

EventId EventBus::listen(std::string name, EventHandler handler) {
    std::lock_guard lock(mutex_);
    EventId id = next_id_++;
    listeners_.push_back({id, std::move(name), std::make_shared<const EventHandler>(std::move(handler))});
    return id;
}

void EventBus::dispatch(const Event& event) const {
    // Handlers run without the lock, so that one may listen (or emit) in turn.
    std::vector<std::shared_ptr<const EventHandler>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& listener : listeners_) {
            if (listener.name == event.name) matching.push_back(listener.handler);
        }
    }
    for (const auto& handler : matching) (*handler)(event);
}

}  // namespace lumivora::platform
