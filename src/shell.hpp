#pragma once
// The desktop shell's routines: start-up, windows and their page scripts.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
inline constexpr std::string_view user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.0 Safari/605.1.15 LumivoraDesktop/0.2.1";
inline constexpr platform::Color window_background{12, 12, 12, 255};

// The label for the next window: "main" for the first, then lumivora-1, …
// Every call uses up a number, whether or not the window gets built.
std::string next_window_label();
std::string window_label_for(uint64_t counter_value);

Result<Window> create_app_window(App& app, platform::WebviewUrl url);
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

}  // namespace lumivora::shell
