#pragma once
// The navigation policy: the three hooks of every web view, and the test
// they rest on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/platform/app.hpp"
#include "lumivora/url.hpp"
#include "service_base.hpp"

namespace lumivora::shell {

inline constexpr std::string_view sign_in_start_path = "/dang-nhap-app/bat-dau";
// The build-time list of media and back-end domains whose pages, and their
// subdomains' pages, stay inside the application.
const std::vector<std::string>& in_app_domains();
// `host` is `domain` or one of its subdomains.
bool host_matches_domain(std::string_view host, std::string_view domain);
// `service` is the service's parsed address, compared by origin.
bool is_in_app_url(const Url& url, const Url& service);
enum class NavigationDecision { load, open_in_browser };
NavigationDecision decide_navigation(const Url& url, const Url& service);
// Only web and mail addresses are handed to the system: the handler of any
// other scheme (a local file, a custom scheme) is not a page's to start.
bool may_hand_to_system(const Url& url);
void open_in_browser(platform::App& app, const Url& url);
// The three hooks of every web view (main thread).
bool handle_navigation(platform::App& app, const ServiceBase& service, const Url& url);
platform::NewWindowResponse handle_new_window_request(platform::App& app, const ServiceBase& service, const Url& url,
                                                      platform::PopupFeatures features);
bool handle_download_event(platform::App& app, const platform::Window& webview, const platform::DownloadEvent& event);
// The file a download event asks to show in the file manager, if any.
std::optional<std::string> file_to_reveal(const platform::DownloadEvent& event);

}  // namespace lumivora::shell
