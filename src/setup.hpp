#pragma once
// The start-up routine the window shell calls once the event loop runs.

#include <string_view>

#include "lumivora/platform/app.hpp"
#include "service_base.hpp"

namespace lumivora::shell {

// `service_text` is the service's address as built, `service` what start-up
// read from it. The title-bar rule is formed from the text; then an address
// that did not parse stops the program, before the first window exists.
Result<void> setup_app(platform::App& app, std::string_view service_text, const Result<ServiceBase>& service);

}  // namespace lumivora::shell
