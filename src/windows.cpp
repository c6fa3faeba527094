#include "windows.hpp"

#include <atomic>

#include "lumivora/build_settings.hpp"
#include "navigation.hpp"
#include "scripts.hpp"
#include "zoom.hpp"

namespace lumivora::shell {

namespace {
std::atomic<uint64_t> window_label_counter{0};
}

std::string window_label_for(uint64_t counter_value) {
    return counter_value == 0 ? "main" : "lumivora-" + std::to_string(counter_value);
}

std::string next_window_label() { return window_label_for(window_label_counter.fetch_add(1)); }

bool allow_media_capture(const Url& top_page, const Url& service) { return top_page.origin() == service.origin(); }

Result<Window> create_app_window(App& app, const ServiceBase& service, platform::WebviewUrl url,
                                 std::optional<platform::PopupFeatures> features) {
    platform::WindowBuilder builder(app, next_window_label(), std::move(url));
    builder.title(std::string(window_title))
        .inner_size({1320, 860})
        .min_inner_size({960, 640})
        .user_agent(std::string(user_agent_before_version) + build::version)
        .background_color(window_background)
        .initialization_script(base_url_script(service))
        .initialization_script(desktop_marker_script(service))
        // Not on the start page: it declares no --khung and has nothing the
        // script's style rule touches, and the script's style reads while it
        // loads held back the switch to the service long enough for its
        // spinner to be drawn turning: about 10 MiB of compiled shaders in
        // the web process, in most launches.
        .initialization_script_except_app_pages(title_bar_colour_script())
        .title_bar_style(platform::TitleBarStyle::transparent)
        .hidden_title(true)
        .on_media_capture_request(
            [&service](const Url& top_page) { return allow_media_capture(top_page, service.url); })
        .on_navigation([&app, &service](const Url& target) { return handle_navigation(app, service, target); })
        .on_new_window([&app, &service](const Url& target, platform::PopupFeatures popup) {
            return handle_new_window_request(app, service, target, std::move(popup));
        })
        .on_download([&app](const Window& webview, const platform::DownloadEvent& event) {
            return handle_download_event(app, webview, event);
        });
    if (features) {
        if (features->position) builder.position(*features->position);
        if (features->size) builder.inner_size(*features->size);
        // Consumed: the record, with its references to the opener, goes
        // with the builder, whether or not the window gets built.
        builder.popup(std::move(*features));
    }

    auto window = builder.build();
    if (!window) return window.error();

    // The lock is held only while the value is read.
    if (double zoom = zoom_level(); zoom != 1.0) (void)window->set_zoom(zoom);
    return window;
}

std::optional<Window> target_window(App& app) {
    auto windows = app.webview_windows();
    for (const auto& [label, window] : windows) {
        auto focused = window.is_focused();
        if (focused && *focused) return window;
    }
    if (auto main = windows.find("main"); main != windows.end()) return main->second;
    return std::nullopt;
}

}  // namespace lumivora::shell
