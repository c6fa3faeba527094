#pragma once
// The Vietnamese menu bar and what its commands do, in parts that run
// without a display: the model, the reading of a command id, the zoom
// arithmetic, and the commands themselves against a narrow host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/platform/menu.hpp"
#include "lumivora/url.hpp"

namespace lumivora::shell {

// The whole menu bar, with `version` in the About metadata.
platform::MenuBar app_menu_bar(std::string_view version);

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

// Text zoom. The bound applies before rounding; the stored value is the
// double nearest to k/10.
enum class ZoomStep { in, out, reset };
double zoom_candidate(double current, ZoomStep step);
double round_zoom(double candidate);
// Reads, steps and stores `zoom_level`; returns the stored value. The lock is
// held only while the value is read and while the new one is stored.
double update_zoom_level(ZoomStep step);

// What the commands do to the application. The running app provides it on
// top of the window shell; windows are named by label.
class MenuCommandHost {
public:
    virtual ~MenuCommandHost() = default;
    virtual void create_window(const Url& url) = 0;
    virtual void open_in_browser(const std::string& url) = 0;
    virtual void check_for_updates() = 0;
    virtual std::optional<std::string> target_window() = 0;
    virtual void eval(const std::string& label, const std::string& script) = 0;
    virtual std::vector<std::string> webview_windows() = 0;
    virtual void set_zoom(const std::string& label, double factor) = 0;
};

void run_menu_command(MenuCommandHost& host, std::string_view id);

}  // namespace lumivora::shell
