// The navigation policy: the service, the embedded pages, inline content and
// a few media and back-end domains load inside the application; everything
// else goes to the user's default browser. The sign-in start page always
// goes to the browser, where signing in completes and hands the user back
// through a lumivora: link.

#include <string>
#include <vector>

#include "navigation.hpp"

#include "lumivora/build_settings.hpp"
#include "lumivora/platform/asset_resolver.hpp"
#include "lumivora/platform/opener.hpp"
#include "windows.hpp"

namespace lumivora::shell {

namespace {

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

const std::vector<std::string>& in_app_domains() {
    static const std::vector<std::string> domains = [] {
        std::vector<std::string> list;
        std::string_view rest = build::in_app_domains_list;
        while (!rest.empty()) {
            const size_t end = rest.find(';');
            std::string_view entry = rest.substr(0, end);
            if (!entry.empty()) list.emplace_back(entry);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return list;
    }();
    return domains;
}

bool host_matches_domain(std::string_view host, std::string_view domain) {
    if (domain.empty()) return false;
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_in_app_url(const Url& url, const Url& service) {
    const std::string_view scheme = url.scheme();
    if (scheme == "blob" || scheme == "data" || scheme == "about" || scheme == platform::asset_scheme) return true;
    if (!is_web_scheme(scheme)) return false;
    if (url.origin() == service.origin()) return true;
    const auto host = url.host();
    if (!host) return false;
    if (*host == platform::asset_host) return true;
    for (const auto& domain : in_app_domains()) {
        if (host_matches_domain(*host, domain)) return true;
    }
    return false;
}

NavigationDecision decide_navigation(const Url& url, const Url& service) {
    if (url.origin() == service.origin() && url.path() == sign_in_start_path) return NavigationDecision::open_in_browser;
    return is_in_app_url(url, service) ? NavigationDecision::load : NavigationDecision::open_in_browser;
}

bool may_hand_to_system(const Url& url) {
    const std::string_view scheme = url.scheme();
    return is_web_scheme(scheme) || scheme == "mailto";
}

void open_in_browser(App& app, const Url& url) {
    if (!may_hand_to_system(url)) return;
    if (auto* opener = app.service<platform::Opener>()) (void)opener->open_url(url.href());
}

bool handle_navigation(App& app, const ServiceBase& service, const Url& url) {
    if (decide_navigation(url, service.url) == NavigationDecision::load) return true;
    open_in_browser(app, url);
    return false;
}

platform::NewWindowResponse handle_new_window_request(App& app, const ServiceBase& service, const Url& url,
                                                      platform::PopupFeatures features) {
    // The sign-in start rule is not applied here: the new window's own
    // navigation hook sends that page to the browser.
    if (is_in_app_url(url, service.url)) {
        auto window = create_app_window(app, service, platform::WebviewUrl::external(url), std::move(features));
        if (!window) return platform::NewWindowResponse::deny();
        return platform::NewWindowResponse::create(std::move(*window));
    }
    open_in_browser(app, url);
    return platform::NewWindowResponse::deny();
}

std::optional<std::string> file_to_reveal(const platform::DownloadEvent& event) {
    const auto* finished = std::get_if<platform::DownloadFinished>(&event);
    if (!finished || !finished->success || !finished->path || finished->path->empty()) return std::nullopt;
    return finished->path;
}

bool handle_download_event(App& app, const Window&, const platform::DownloadEvent& event) {
    // A requested download keeps the destination the window shell proposed.
    if (auto path = file_to_reveal(event)) {
        if (auto* opener = app.service<platform::Opener>()) (void)opener->reveal_item(*path);
    }
    return true;
}

}  // namespace lumivora::shell
