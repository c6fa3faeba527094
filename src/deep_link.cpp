/*
 * Turns a deep-link event into a sign-in hand-off and brings a window to it. The payload is read
 * as a JSON array of URL strings. The first link with the app's scheme, the sign-in host and a
 * valid `ve` token gives the service's finishing URL. The handler then points an existing window
 * there, or creates a window when none is found. A second launch only brings the running copy's
 * window forward.
 */
#include "deep_link.hpp"

#include <nlohmann/json.hpp>

#include "windows.hpp"

namespace lumivora::shell {

namespace {

// An ASCII-only list, so characters such as '%', '.', '+' or '&' are refused and the token can be
// appended to the query as it stands.
bool is_token_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_valid_sign_in_token(std::string_view token) {
    // An empty token is refused, and so is a 129-character one.
    if (token.empty() || token.size() > max_sign_in_token_length) return false;
    for (char c : token) {
        if (!is_token_character(c)) return false;
    }
    return true;
}

std::optional<Url> login_finish_url(std::string_view token, const ServiceBase& service) {
    // The token goes in unescaped; login_url_from_deep_link checks it with is_valid_sign_in_token
    // before calling here.
    std::string text = service.address("/dang-nhap-app/nhan?ve=");
    text += token;
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    return std::move(*url);
}

std::optional<Url> login_url_from_deep_link(const std::vector<Url>& urls, const ServiceBase& service) {
    for (const auto& url : urls) {
        if (url.scheme() != deep_link_scheme) continue;
        if (url.host() != sign_in_host) continue;
        auto query = url.query();
        if (!query) continue;
        // Only the first `ve` counts: a later one never rescues an invalid token.
        std::optional<std::string> token;
        for (auto& [name, value] : parse_urlencoded(*query)) {
            if (name == "ve") {
                token = std::move(value);
                break;
            }
        }
        if (!token || !is_valid_sign_in_token(*token)) continue;
        // A link whose finishing URL fails to parse falls through to the next link instead of
        // ending the search.
        if (auto finish = login_finish_url(*token, service)) return finish;
    }
    return std::nullopt;
}

std::optional<std::vector<Url>> parse_deep_link_payload(std::string_view payload) {
    // With exceptions off, malformed JSON comes back as a discarded value rather than throwing.
    auto json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_array()) return std::nullopt;
    std::vector<Url> urls;
    for (const auto& element : json) {
        // One non-string or unparsable element rejects the whole payload, not just that element.
        if (!element.is_string()) return std::nullopt;
        auto url = parse_url(element.get_ref<const std::string&>());
        if (!url) return std::nullopt;
        urls.push_back(std::move(*url));
    }
    return urls;
}

void handle_deep_link_event(App& app, const ServiceBase& service, const platform::Event& event) {
    auto urls = parse_deep_link_payload(event.payload);
    if (!urls) return;
    auto finish = login_url_from_deep_link(*urls, service);
    if (!finish) return;

    // The window labelled "main" is preferred; target_window is the fallback.
    auto window = app.get_webview_window("main");
    if (!window) window = target_window(app);
    if (!window) {
        (void)create_app_window(app, service, platform::WebviewUrl::external(std::move(*finish)));
        return;
    }
    // Each step is tried whatever became of the one before.
    (void)window->navigate(*finish);
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

// The arguments and working directory are ignored.
void on_second_instance(App& app, std::vector<std::string>, std::string) {
    // The later launch's links arrive as deep-link events; here the running
    // copy only comes to the front.
    auto window = target_window(app);
    if (!window) return;
    (void)window->unminimize();
    (void)window->set_focus();
}

}  // namespace lumivora::shell
