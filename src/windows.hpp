#pragma once
// The application's windows: how each is made, its label, and which one the
// commands that act on "the" window pick.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumivora/platform/app.hpp"
#include "lumivora/url.hpp"
#include "service_base.hpp"

namespace lumivora::shell {

using platform::App;
using platform::Window;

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
// The window's hooks keep a reference to `service`, which start-up's one
// reading provides for the whole run.
Result<Window> create_app_window(App& app, const ServiceBase& service, platform::WebviewUrl url,
                                 std::optional<platform::PopupFeatures> features = std::nullopt);

// The window with keyboard focus, else the one labelled "main", else none.
std::optional<Window> target_window(App& app);

// Whether a page may use the camera and microphone: only the service's own
// pages, judged by the window's top-level page.
bool allow_media_capture(const Url& top_page, const Url& service);

}  // namespace lumivora::shell
