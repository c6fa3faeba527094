/*
 * Collects deep-link URLs that match the configured schemes: those in this process's own arguments
 * are kept for get_current, and those in a later launch's arguments, when a SingleInstance service
 * exists, are emitted as a new-URL event.
 */
#include "lumivora/platform/deep_link.hpp"

#include "lumivora/platform/app.hpp"
#include "lumivora/platform/process.hpp"
#include "lumivora/platform/single_instance.hpp"

namespace lumivora::platform {

namespace {

std::span<const std::string> without_program(const std::vector<std::string>& arguments) {
    // Drops the program path, the first argument; an empty list gives an empty span rather than a
    // subspan past its end.
    return arguments.empty() ? std::span<const std::string>() : std::span(arguments).subspan(1);
}

}  // namespace

Result<void> DeepLink::initialise(App& app, const Json* settings) {
    auto schemes = deep_link_schemes(settings);
    if (!schemes) return schemes.error();
    schemes_ = std::move(*schemes);
    launch_urls_ = deep_link_urls(without_program(process_arguments()), schemes_);

    if (auto* guard = app.service<SingleInstance>()) {
        guard->on_later_launch([&app, this](const single_instance::Message& launch) {
            auto urls = deep_link_urls(without_program(launch.arguments), schemes_);
            if (!urls.empty()) app.emit(std::string(deep_link_new_url_event), deep_link_payload(urls));
        });
    }
    return {};
}

Result<std::vector<Url>> DeepLink::get_current() const { return launch_urls_; }

}  // namespace lumivora::platform
