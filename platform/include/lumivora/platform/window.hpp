#pragma once
// Web-view windows. A Window is a handle: it may be copied to any thread, and
// every operation runs on the main thread (at once when called there,
// otherwise posted and waited for). Once the user closed the window, its
// operations fail with an error instead of touching freed widgets.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumivora/platform/navigation.hpp"
#include "lumivora/platform/types.hpp"
#include "lumivora/result.hpp"

namespace lumivora::platform {

class App;
struct NativeWindow;

class Window {
public:
    Window(App& app, std::string label, std::weak_ptr<NativeWindow> native);

    const std::string& label() const { return label_; }

    Result<void> eval(std::string script) const;
    Result<void> set_zoom(double factor) const;
    Result<bool> is_focused() const;
    Result<void> navigate(const Url& url) const;
    Result<void> show() const;
    Result<void> set_focus() const;
    Result<void> unminimize() const;
    Result<void> close() const;

private:
    template <class F>
    auto with_native(F fn) const;

    App* app_;
    std::string label_;
    std::weak_ptr<NativeWindow> native_;
};

// The answer to a page's request for a new window: the window built for it,
// whose web view then becomes the page's new window, or a refusal.
struct NewWindowResponse {
    std::optional<Window> window;
    static NewWindowResponse create(Window window) { return {std::move(window)}; }
    static NewWindowResponse deny() { return {}; }
};

// The hooks of a web view; the window shell calls them on the main thread.
using NavigationHook = std::function<bool(const Url& url)>;
using NewWindowHook = std::function<NewWindowResponse(const Url& url, PopupFeatures features)>;
using DownloadHook = std::function<bool(const Window& webview, const DownloadEvent& event)>;

struct InitScript {
    std::string source;
    bool main_frame_only = true;
    // False: left out of the embedded pages (WebviewUrl::app), for a script
    // with nothing to do there.
    bool on_app_pages = true;
};

// Collects a window's settings in the order the caller applies them; build()
// creates the window and its web view on the main thread and shows it.
class WindowBuilder {
public:
    WindowBuilder(App& app, std::string label, WebviewUrl url);

    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(LogicalSize size);
    WindowBuilder& min_inner_size(LogicalSize size);
    WindowBuilder& position(LogicalPosition position);
    WindowBuilder& user_agent(std::string user_agent);
    WindowBuilder& background_color(Color color);
    WindowBuilder& initialization_script(std::string source, bool main_frame_only = true);
    // The same for every page except the embedded ones.
    WindowBuilder& initialization_script_except_app_pages(std::string source);
    WindowBuilder& title_bar_style(TitleBarStyle style);
    WindowBuilder& hidden_title(bool hidden);
    // Decides a page's camera or microphone request from the address of the
    // window's top-level page; without it every such request is denied.
    WindowBuilder& on_media_capture_request(std::function<bool(const Url& top_page)> decide);

    // Asked before every navigation, in the main frame and in sub-frames;
    // false cancels it. One whose address does not parse is cancelled
    // without asking (see check_address).
    WindowBuilder& on_navigation(NavigationHook hook);
    // Answers a page's request for a new window (a link with a new-window
    // target, window.open).
    WindowBuilder& on_new_window(NewWindowHook hook);
    // Told when a download is about to start (false cancels it) and when it
    // has ended. With it, a response the web view cannot show is downloaded.
    WindowBuilder& on_download(DownloadHook hook);
    // Builds the window a page asked for: its web view is the one the
    // request came with.
    WindowBuilder& popup(PopupFeatures features);

    Result<Window> build();

    struct Settings {
        std::string label;
        WebviewUrl url;
        std::string title;
        LogicalSize inner_size{800, 600};
        std::optional<LogicalSize> min_inner_size;
        std::optional<LogicalPosition> position;
        std::string user_agent;
        std::optional<Color> background;
        std::vector<InitScript> scripts;
        TitleBarStyle title_bar_style = TitleBarStyle::visible;
        bool hidden_title = false;
        std::function<bool(const Url&)> media_capture;
        NavigationHook navigation = {};
        NewWindowHook new_window = {};
        DownloadHook download = {};
        std::optional<PopupFeatures> popup = {};
    };

private:
    App* app_;
    Settings settings_;
};

}  // namespace lumivora::platform
