#include "lumivora/platform/single_instance.hpp"

#include <unistd.h>

#include <cstdio>

#include "lumivora/platform/app.hpp"
#include "lumivora/platform/process.hpp"

namespace lumivora::platform {

namespace {

single_instance::Message this_launch() {
    single_instance::Message message;
    // The receiving copy drops a message that is not UTF-8 as a whole, so
    // bytes that are not text must not spoil the rest.
    std::string directory = current_directory();
    if (directory.size() <= single_instance::max_working_directory && is_valid_utf8(directory)) {
        message.working_directory = std::move(directory);
    }
    for (auto& argument : process_arguments()) message.arguments.push_back(to_valid_utf8(argument));
    return message;
}

}  // namespace

Result<void> SingleInstance::initialise(App& app, const Json*) {
    const std::string path = single_instance::socket_path(app.config().identifier);
    switch (single_instance::hand_over(path, single_instance::encode_message(this_launch()))) {
    case single_instance::Handover::delivered:
        std::fflush(nullptr);
        ::_exit(0);
    case single_instance::Handover::failed:
        return {};
    case single_instance::Handover::no_instance:
        break;
    }

    auto listener = single_instance::Listener::bind(path);
    if (!listener) return {};
    listener_ = *listener;
    // The listener only reads; each launch is then acted on in one task on
    // the main loop, which does not run before the application is built:
    // services that subscribe after this one while it is built still hear
    // the earliest later launch. The callback comes first and the observers
    // after it, so that a window the launch's links bring forward (a sign-in
    // link's `main`) ends in front, whichever window the callback raised.
    (void)app.runtime().spawn_blocking([&app, this, listener = listener_] {
        listener->serve([&app, this](single_instance::Message message) {
            app.run_on_main_thread([&app, this, message = std::move(message)] {
                if (callback_) callback_(app, message.arguments, message.working_directory);
                for (const auto& observer : observers_) observer(message);
            });
        });
    });
    return {};
}

void SingleInstance::on_exit(App&) {
    if (listener_) listener_->stop();
}

void SingleInstance::on_later_launch(std::function<void(const single_instance::Message&)> observer) {
    observers_.push_back(std::move(observer));
}

}  // namespace lumivora::platform
