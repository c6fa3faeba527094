#pragma once
// The Vietnamese menu bar and what its commands do, in parts that run
// without a display: the model, the hooks the program entry installs, the
// reading of a command id, and the commands themselves against a narrow host.
// The zoom they step is zoom.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/platform/app.hpp"
#include "lumivora/platform/menu.hpp"
#include "lumivora/url.hpp"
#include "service_base.hpp"

namespace lumivora::shell {

// The whole menu bar, with `version` in the About metadata.
platform::MenuBar app_menu_bar(std::string_view version);
// The menu builder and the menu-event handler the program entry installs.
Result<platform::MenuBar> build_app_menu(platform::App& app);
void handle_menu_event(platform::App& app, const ServiceBase& service, const platform::MenuEvent& event);

platform::MenuItem menu_item_with_accelerator(std::string id, std::string label, std::string_view accelerator);

// Each appends its predefined item, with its fixed label, and hands the
// submenu back.
platform::SubmenuBuilder& add_undo_item(platform::SubmenuBuilder& submenu);
platform::SubmenuBuilder& add_redo_item(platform::SubmenuBuilder& submenu);
platform::SubmenuBuilder& add_cut_item(platform::SubmenuBuilder& submenu);
platform::SubmenuBuilder& add_copy_item(platform::SubmenuBuilder& submenu);
platform::SubmenuBuilder& add_paste_item(platform::SubmenuBuilder& submenu);
platform::SubmenuBuilder& add_select_all_item(platform::SubmenuBuilder& submenu);
platform::SubmenuBuilder& add_fullscreen_item(platform::SubmenuBuilder& submenu);
platform::SubmenuBuilder& add_minimize_item(platform::SubmenuBuilder& submenu);
platform::SubmenuBuilder& add_maximize_item(platform::SubmenuBuilder& submenu);
platform::SubmenuBuilder& add_bring_all_to_front_item(platform::SubmenuBuilder& submenu);

// What a menu command id asks for. Ids are compared byte for byte.
struct MenuCommand {
    enum class Kind { new_window, web, check_for_updates, back, forward, reload, zoom_in, zoom_out, zoom_reset, go, none };
    Kind kind = Kind::none;
    std::string path;  // `go` only: everything after "go:", possibly empty
};
MenuCommand parse_menu_command(std::string_view id);

// The script that dispatches `lv:di-toi` with `path` as its detail.
std::string page_navigate_script(std::string_view path);

// What the commands do to the application. The running app provides it on
// top of the window shell; windows are named by label.
class MenuCommandHost {
public:
    virtual ~MenuCommandHost() = default;
    virtual void create_window(const Url& url) = 0;
    virtual void open_in_browser(const std::string& url) = 0;
    virtual void check_for_updates() = 0;
    // The label of the window with keyboard focus, else "main", else none.
    virtual std::optional<std::string> focused_or_main_window_label() = 0;
    virtual void eval(const std::string& label, const std::string& script) = 0;
    virtual std::vector<std::string> webview_windows() = 0;
    virtual void set_zoom(const std::string& label, double factor) = 0;
};

// The service's address gives the workspace page's: its root + "/workspace".
void run_menu_command(MenuCommandHost& host, const ServiceBase& service, std::string_view id);

}  // namespace lumivora::shell
