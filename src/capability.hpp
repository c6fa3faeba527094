#pragma once
// The capability rule that lets the application's pages and the service's
// move, maximise and colour their window; the only grant the app makes.

#include <string>
#include <string_view>

#include "lumivora/access_control.hpp"
#include "lumivora/platform/app.hpp"

namespace lumivora::shell {

inline constexpr std::string_view title_bar_capability_id = "lumivora-thanh-tieu-de";
// The base URL without trailing '/', followed by "/*".
std::string title_bar_remote_pattern(std::string_view base_url);
Result<CapabilityRule> title_bar_capability(std::string_view base_url);
// Adds the rule, formed from the service's address as configured, to the
// application's access control; stops the program when it cannot be added.
void add_title_bar_capability(platform::App& app, std::string_view base_url);

}  // namespace lumivora::shell
