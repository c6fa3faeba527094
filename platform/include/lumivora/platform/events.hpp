#pragma once
// Application-wide events between native parts of the program: a named event
// carries a text payload (JSON by convention) to every listener of that name,
// in the order the listeners were registered. The App delivers them on the
// main thread; this registry itself knows nothing of threads or toolkits.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumivora::platform {

struct Event {
    std::string name;
    std::string payload;
};

using EventHandler = std::function<void(const Event&)>;
using EventId = uint64_t;

class EventBus {
public:
    // Callable from any thread.
    EventId listen(std::string name, EventHandler handler);
    // Calls the listeners of `event.name` on the calling thread. A listener
    // registered while the event is being delivered first hears the next one.
    void dispatch(const Event& event) const;

private:
    struct Listener {
        EventId id;
        std::string name;
        std::shared_ptr<const EventHandler> handler;
    };
    mutable std::mutex mutex_;
    std::vector<Listener> listeners_;
    EventId next_id_ = 1;
};

}  // namespace lumivora::platform
