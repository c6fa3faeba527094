// The one grant of native commands the application makes: its own pages and
// the service's may move the window, toggle its maximised state and colour
// it. Every other request any page makes is refused.

#include "capability.hpp"

#include "fatal.hpp"
#include "lumivora/service_address.hpp"

namespace lumivora::shell {

std::string title_bar_remote_pattern(std::string_view base_url) {
    return service_address(base_url, "/*");
}

Result<CapabilityRule> title_bar_capability(std::string_view base_url) {
    CapabilityRule rule;
    rule.identifier = std::string(title_bar_capability_id);
    rule.remote_urls = std::vector<std::string>{title_bar_remote_pattern(base_url)};
    rule.local = true;
    rule.windows = {"*"};
    for (const char* permission : {"core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize",
                                   "core:window:allow-set-background-color"}) {
        if (auto added = rule.add_permission(permission); !added) return added.error();
    }
    return rule;
}

void add_title_bar_capability(platform::App& app, std::string_view base_url) {
    auto rule = title_bar_capability(base_url);
    if (!rule) fatal_stop(rule.error().message);
    auto added = app.with_access_control([&](AccessControl& access) { return access.add_rule(*rule); });
    if (!added) fatal_stop("cannot add the capability " + rule->identifier + ": " + added.error().message);
}

}  // namespace lumivora::shell
