// What each custom menu item does. Three commands act on the application as a
// whole; the rest act on the focused window (else "main"), and the zoom on
// every window.

#include "lumivora/platform/opener.hpp"
#include "menu.hpp"
#include "scripts.hpp"
#include "update.hpp"
#include "windows.hpp"
#include "zoom.hpp"

namespace lumivora::shell {

namespace {

constexpr std::string_view go_prefix = "go:";

std::string workspace_address(const ServiceBase& service) { return service.address("/workspace"); }

// The running application behind the commands.
class AppCommandHost final : public MenuCommandHost {
public:
    AppCommandHost(App& app, const ServiceBase& service) : app_(app), service_(service) {}

    void create_window(const Url& url) override {
        // The menu ignores the outcome: a window that cannot be built shows nothing.
        (void)create_app_window(app_, service_, platform::WebviewUrl::external(url));
    }

    void open_in_browser(const std::string& url) override {
        // Unparsed, to the system's default handler; the outcome is not used.
        if (auto* opener = app_.service<platform::Opener>()) (void)opener->open_url(url);
    }

    void check_for_updates() override { start_update_check(app_, UpdateCheckMode::manual); }

    std::optional<std::string> focused_or_main_window_label() override {
        auto window = target_window(app_);
        if (!window) return std::nullopt;
        return window->label();
    }

    void eval(const std::string& label, const std::string& script) override {
        if (auto window = app_.get_webview_window(label)) (void)window->eval(script);
    }

    std::vector<std::string> webview_windows() override {
        std::vector<std::string> labels;
        for (const auto& [label, window] : app_.webview_windows()) labels.push_back(label);
        return labels;
    }

    void set_zoom(const std::string& label, double factor) override {
        if (auto window = app_.get_webview_window(label)) (void)window->set_zoom(factor);
    }

private:
    App& app_;
    const ServiceBase& service_;
};

}  // namespace

MenuCommand parse_menu_command(std::string_view id) {
    using Kind = MenuCommand::Kind;
    struct Fixed {
        std::string_view id;
        Kind kind;
    };
    static constexpr Fixed fixed[] = {
        {"new-window", Kind::new_window}, {"web", Kind::web},         {"cap-nhat", Kind::check_for_updates},
        {"back", Kind::back},             {"forward", Kind::forward}, {"reload", Kind::reload},
        {"zoom-in", Kind::zoom_in},       {"zoom-out", Kind::zoom_out}, {"zoom-reset", Kind::zoom_reset},
    };
    for (const auto& f : fixed) {
        if (id == f.id) return {f.kind, {}};
    }
    if (id.starts_with(go_prefix)) return {Kind::go, std::string(id.substr(go_prefix.size()))};
    return {};
}

std::string page_navigate_script(std::string_view path) {
    return "window.dispatchEvent(new CustomEvent('lv:di-toi', { detail: " + script_string_literal(path) + " }))";
}

void run_menu_command(MenuCommandHost& host, const ServiceBase& service, std::string_view id) {
    using Kind = MenuCommand::Kind;
    const MenuCommand command = parse_menu_command(id);
    switch (command.kind) {
        case Kind::new_window: {
            // The address parsed at start-up, so this one parses too: a path
            // after it changes nothing before it.
            if (auto url = parse_url(workspace_address(service))) host.create_window(*url);
            return;
        }
        case Kind::web: host.open_in_browser(workspace_address(service)); return;
        case Kind::check_for_updates: host.check_for_updates(); return;
        case Kind::none: return;
        default: break;
    }

    const auto target = host.focused_or_main_window_label();
    if (!target) return;

    auto zoom_everywhere = [&](ZoomStep step) {
        const double stored = update_zoom_level(step);
        // Outside the zoom lock: each window is set through the window shell.
        for (const auto& label : host.webview_windows()) host.set_zoom(label, stored);
    };
    switch (command.kind) {
        case Kind::back: host.eval(*target, "history.back()"); break;
        case Kind::forward: host.eval(*target, "history.forward()"); break;
        case Kind::reload: host.eval(*target, "location.reload()"); break;
        case Kind::zoom_in: zoom_everywhere(ZoomStep::in); break;
        case Kind::zoom_out: zoom_everywhere(ZoomStep::out); break;
        case Kind::zoom_reset: zoom_everywhere(ZoomStep::reset); break;
        case Kind::go: host.eval(*target, page_navigate_script(command.path)); break;
        default: break;
    }
}

void handle_menu_event(App& app, const ServiceBase& service, const platform::MenuEvent& event) {
    AppCommandHost host(app, service);
    run_menu_command(host, service, event.id);
}

}  // namespace lumivora::shell
