#pragma once
// The single-instance guard: the first copy of the program listens on the
// channel of single_instance_channel.hpp; a later copy hands it its working
// directory and command line and ends with status 0 while the application is
// being built, before any window exists.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumivora/platform/service.hpp"
#include "lumivora/platform/single_instance_channel.hpp"

namespace lumivora::platform {

// Called on the main thread for every later launch, before the observers of
// SingleInstance::on_later_launch hear it.
using SecondInstanceCallback =
    std::function<void(App& app, std::vector<std::string> arguments, std::string working_directory)>;

class SingleInstance : public Service {
public:
    explicit SingleInstance(SecondInstanceCallback callback) : callback_(std::move(callback)) {}

    std::string_view name() const override { return "single-instance"; }
    // Hands over and ends the process when another copy of this user runs;
    // otherwise starts listening. Any other trouble leaves this copy running
    // without a listener.
    Result<void> initialise(App& app, const Json* settings) override;
    // Removes the socket file.
    void on_exit(App& app) override;

    // Other services that take something from a later launch (the deep-link
    // service its URLs) hear each message on the main thread, after the
    // application is built and after the callback, in the order they
    // subscribed. Main thread only.
    void on_later_launch(std::function<void(const single_instance::Message&)> observer);

private:
    SecondInstanceCallback callback_;
    std::vector<std::function<void(const single_instance::Message&)>> observers_;
    std::shared_ptr<single_instance::Listener> listener_;
};

}  // namespace lumivora::platform
