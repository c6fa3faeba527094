// The navigation policy: the service, the embedded pages, inline content and
// a few media and back-end domains load inside the application; everything
// else goes to the user's default browser. The sign-in start page always
// goes to the browser, where signing in completes and hands the user back
// through a lumivora: link.

#include <string>
#include <vector>

#include "lumivora/platform/asset_resolver.hpp"
#include "lumivora/platform/opener.hpp"
#include "shell.hpp"

namespace lumivora::shell {

namespace {

// Parsed at every use: the value is fixed at build time, and a build with a
// value that does not parse must not run.
Url parse_base_or_stop(std::string_view base_url) {
    auto base = parse_url(base_url);
    if (!base) fatal_stop("LUMIVORA_URL không phải địa chỉ hợp lệ: " + base.error().message);
    return std::move(*base);
}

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

bool is_in_app_url(const Url& url, std::string_view base_url) {
    const Url base = parse_base_or_stop(base_url);
    const std::string_view scheme = url.scheme();
    if (scheme == "blob" || scheme == "data" || scheme == "about" || scheme == platform::asset_scheme) return true;
    if (!is_web_scheme(scheme)) return false;
    if (url.origin() == base.origin()) return true;
    const auto host = url.host();
    if (!host) return false;
    if (*host == platform::asset_host) return true;
    for (const auto& domain : in_app_domains()) {
        if (host_matches_domain(*host, domain)) return true;
    }
    return false;
}

NavigationDecision decide_navigation(const Url& url, std::string_view base_url) {
    const Url base = parse_base_or_stop(base_url);
    if (url.origin() == base.origin() && url.path() == sign_in_start_path) return NavigationDecision::open_in_browser;
    return is_in_app_url(url, base_url) ? NavigationDecision::load : NavigationDecision::open_in_browser;
}

bool may_hand_to_system(const Url& url) {
    const std::string_view scheme = url.scheme();
    return is_web_scheme(scheme) || scheme == "mailto";
}

void open_in_browser(App& app, const Url& url) {
    if (!may_hand_to_system(url)) return;
    if (auto* opener = app.service<platform::Opener>()) (void)opener->open_url(url.href());
}

bool handle_navigation(App& app, const Url& url) {
    if (decide_navigation(url) == NavigationDecision::load) return true;
    open_in_browser(app, url);
    return false;
}

platform::NewWindowResponse handle_new_window_request(App& app, const Url& url, platform::PopupFeatures features) {
    // The sign-in start rule is not applied here: the new window's own
    // navigation hook sends that page to the browser.
    if (is_in_app_url(url)) {
        auto window = create_app_window(app, platform::WebviewUrl::external(url), std::move(features));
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
