#pragma once
// The desktop shell's routines: start-up, windows and their page scripts.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/build_settings.hpp"
#include "lumivora/platform/app.hpp"
#include "lumivora/url.hpp"

namespace lumivora::shell {

using platform::App;
using platform::Window;

// Start-up: never returns while the application runs.
int shell_main();

// Writes the report to standard error and ends the process with status 101.
[[noreturn]] void fatal_stop(std::string_view message);

// Start-up routine the window shell calls once the event loop runs.
Result<void> setup_app(App& app);

// Menu bar hooks.
Result<platform::MenuBar> build_app_menu(App& app);
void handle_menu_event(App& app, const platform::MenuEvent& event);

// Windows.
inline constexpr std::string_view start_page = "index.html";
inline constexpr std::string_view window_title = "Lumivora";
// Followed by the version the program was built as.
inline constexpr std::string_view user_agent_before_version =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.0 Safari/605.1.15 LumivoraDesktop/";
inline constexpr platform::Color window_background{12, 12, 12, 255};

// The label for the next window: "main" for the first, then lumivora-1, …
// Every call uses up a number, whether or not the window gets built.
std::string next_window_label();
std::string window_label_for(uint64_t counter_value);

// With `features`, the window answers a page's request for a new window.
Result<Window> create_app_window(App& app, platform::WebviewUrl url,
                                 std::optional<platform::PopupFeatures> features = std::nullopt);
std::optional<Window> target_window(App& app);

// Whether a page may use the camera and microphone: only the service's own
// pages, judged by the window's top-level page.
bool allow_media_capture(const Url& top_page);

// Page scripts.
std::string script_string_literal(std::string_view text);
std::string base_url_script();
std::string desktop_marker_script();
std::string title_bar_colour_script();
// "linux" on this build: the service must not think a Ctrl-shortcut window
// runs on a Mac.
std::string_view os_word();

// Text zoom shared by every window.
double zoom_level();

// The capability rule that lets the application's pages and the service's
// move, maximise and colour their window; the only grant the app makes.
inline constexpr std::string_view title_bar_capability_id = "lumivora-thanh-tieu-de";
// The base URL without trailing '/', followed by "/*".
std::string title_bar_remote_pattern(std::string_view base_url);
Result<CapabilityRule> title_bar_capability(std::string_view base_url = build::service_base_url);
// Adds the rule to the application's access control; stops the program
// (status 101) when it cannot be added.
void add_title_bar_capability(App& app);

// Navigation policy. Each routine parses `base_url` and stops the program
// with "LUMIVORA_URL không phải địa chỉ hợp lệ" when it does not parse.
inline constexpr std::string_view sign_in_start_path = "/dang-nhap-app/bat-dau";
// The build-time list of media and back-end domains whose pages, and their
// subdomains' pages, stay inside the application.
const std::vector<std::string>& in_app_domains();
// `host` is `domain` or one of its subdomains.
bool host_matches_domain(std::string_view host, std::string_view domain);
bool is_in_app_url(const Url& url, std::string_view base_url = build::service_base_url);
enum class NavigationDecision { load, open_in_browser };
NavigationDecision decide_navigation(const Url& url, std::string_view base_url = build::service_base_url);
// Only web and mail addresses are handed to the system: the handler of any
// other scheme (a local file, a custom scheme) is not a page's to start.
bool may_hand_to_system(const Url& url);
void open_in_browser(App& app, const Url& url);
// The three hooks of every web view (main thread).
bool handle_navigation(App& app, const Url& url);
platform::NewWindowResponse handle_new_window_request(App& app, const Url& url, platform::PopupFeatures features);
bool handle_download_event(App& app, const Window& webview, const platform::DownloadEvent& event);
// The file a download event asks to show in the file manager, if any.
std::optional<std::string> file_to_reveal(const platform::DownloadEvent& event);

// Sign-in hand-off from deep links, and the single running copy.
inline constexpr std::string_view deep_link_scheme = "lumivora";
inline constexpr std::string_view sign_in_host = "dang-nhap";
inline constexpr size_t max_sign_in_token_length = 128;
// 1 to 128 ASCII letters, digits, '-' and '_'.
bool is_valid_sign_in_token(std::string_view token);
// The base URL without trailing '/', "/dang-nhap-app/nhan?ve=" and the
// token; nothing when that does not parse.
std::optional<Url> login_finish_url(std::string_view token, std::string_view base_url = build::service_base_url);
// The finishing URL of the first sign-in link among `urls` that yields one.
std::optional<Url> login_url_from_deep_link(const std::vector<Url>& urls,
                                            std::string_view base_url = build::service_base_url);
// A JSON array of URL strings and nothing else; nothing for any other text.
std::optional<std::vector<Url>> parse_deep_link_payload(std::string_view payload);
// Listener of the deep-link service's new-URL event (main thread).
void handle_deep_link_event(App& app, const platform::Event& event);
// Callback of the single-instance guard (main thread).
void on_second_instance(App& app, std::vector<std::string> arguments, std::string working_directory);

}  // namespace lumivora::shell
