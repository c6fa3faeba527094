// The Vietnamese menu bar. Labels, ids and shortcuts are the product's own
// texts; the window shell renders this model in every window.

#include "menu.hpp"

#include "lumivora/semver.hpp"

namespace lumivora::shell {

using platform::MenuRole;
using platform::PredefinedMenuItem;
using platform::SubmenuBuilder;

namespace {

// A predefined item with no About metadata; app_menu_bar fills that in for the About item only.
PredefinedMenuItem predefined(MenuRole role, std::string label) { return {role, std::move(label), std::nullopt}; }

// The same call as menu_item_with_accelerator, minus the accelerator.
platform::MenuItem plain_item(std::string id, std::string label) {
    return platform::menu_item(std::move(id), std::move(label), true);
}

// The version arrives as text; build_app_menu converts the package version with to_string.
platform::AboutMetadata about_metadata(std::string_view version) {
    platform::AboutMetadata about;
    about.name = "Lumivora";
    about.version = std::string(version);
    about.comments = "Học tiếng Đức cho người Việt — khoá học, luyện đề, bài đọc, sổ từ vựng.";
    return about;
}

}  // namespace

platform::MenuItem menu_item_with_accelerator(std::string id, std::string label, std::string_view accelerator) {
    return platform::menu_item(std::move(id), std::move(label), true, accelerator);
}

// Each returns the builder it was given, so calls nest: add_redo_item(add_undo_item(m)) appends
// undo first, then redo.
SubmenuBuilder& add_undo_item(SubmenuBuilder& s) { return s.item(predefined(MenuRole::undo, "Hoàn tác")); }
SubmenuBuilder& add_redo_item(SubmenuBuilder& s) { return s.item(predefined(MenuRole::redo, "Làm lại")); }
SubmenuBuilder& add_cut_item(SubmenuBuilder& s) { return s.item(predefined(MenuRole::cut, "Cắt")); }
SubmenuBuilder& add_copy_item(SubmenuBuilder& s) { return s.item(predefined(MenuRole::copy, "Sao chép")); }
SubmenuBuilder& add_paste_item(SubmenuBuilder& s) { return s.item(predefined(MenuRole::paste, "Dán")); }
SubmenuBuilder& add_select_all_item(SubmenuBuilder& s) {
    return s.item(predefined(MenuRole::select_all, "Chọn tất cả"));
}
SubmenuBuilder& add_fullscreen_item(SubmenuBuilder& s) {
    return s.item(predefined(MenuRole::fullscreen, "Toàn màn hình"));
}
SubmenuBuilder& add_minimize_item(SubmenuBuilder& s) { return s.item(predefined(MenuRole::minimize, "Thu nhỏ")); }
SubmenuBuilder& add_maximize_item(SubmenuBuilder& s) { return s.item(predefined(MenuRole::maximize, "Phóng to")); }
SubmenuBuilder& add_bring_all_to_front_item(SubmenuBuilder& s) {
    return s.item(predefined(MenuRole::bring_all_to_front, "Đưa tất cả lên trước"));
}

platform::MenuBar app_menu_bar(std::string_view version) {
    PredefinedMenuItem about = predefined(MenuRole::about, "Giới thiệu Lumivora");
    about.about = about_metadata(version);

    SubmenuBuilder app_menu("Lumivora");
    // These ids are what parse_menu_command reads: "go:/workspace#cai-dat" becomes a `go` command
    // whose path "/workspace#cai-dat" is dispatched to the focused page, "web" opens the workspace
    // address in the browser and "cap-nhat" starts a manual update check.
    app_menu.item(std::move(about))
        .separator()
        .item(menu_item_with_accelerator("go:/workspace#cai-dat", "Cài đặt…", "CmdOrCtrl+,"))
        .item(plain_item("web", "Mở Lumivora trên trình duyệt"))
        .item(plain_item("cap-nhat", "Kiểm tra bản cập nhật…"))
        .separator()
        .item(predefined(MenuRole::services, "Dịch vụ"))
        .separator()
        .item(predefined(MenuRole::hide, "Ẩn Lumivora"))
        .item(predefined(MenuRole::hide_others, "Ẩn các ứng dụng khác"))
        .item(predefined(MenuRole::show_all, "Hiện tất cả"))
        .separator()
        .item(predefined(MenuRole::quit, "Thoát Lumivora"));

    SubmenuBuilder file_menu("Tệp");
    file_menu.item(menu_item_with_accelerator("new-window", "Cửa sổ mới", "CmdOrCtrl+N"))
        .separator()
        .item(predefined(MenuRole::close_window, "Đóng cửa sổ"));

    SubmenuBuilder edit_menu("Sửa");
    // Nested calls run inside out: undo, redo, then a separator; the next line appends cut, copy,
    // paste and select all in that order.
    add_redo_item(add_undo_item(edit_menu)).separator();
    add_select_all_item(add_paste_item(add_copy_item(add_cut_item(edit_menu))));

    SubmenuBuilder view_menu("Xem");
    view_menu.item(menu_item_with_accelerator("reload", "Tải lại", "CmdOrCtrl+R"))
        .separator()
        .item(menu_item_with_accelerator("zoom-in", "Phóng to chữ", "CmdOrCtrl+="))
        .item(menu_item_with_accelerator("zoom-out", "Thu nhỏ chữ", "CmdOrCtrl+-"))
        .item(menu_item_with_accelerator("zoom-reset", "Cỡ chữ mặc định", "CmdOrCtrl+0"))
        .separator();
    // Fullscreen comes after the trailing separator and ends the View menu.
    add_fullscreen_item(view_menu);

    SubmenuBuilder go_menu("Đi tới");
    // Back and forward run history.back() and history.forward() in the focused window, else
    // "main".
    go_menu.item(menu_item_with_accelerator("back", "Quay lại", "CmdOrCtrl+["))
        .item(menu_item_with_accelerator("forward", "Tiến tới", "CmdOrCtrl+]"))
        .separator()
        .item(menu_item_with_accelerator("go:/workspace", "Bàn làm việc", "CmdOrCtrl+1"))
        .item(menu_item_with_accelerator("go:/thu-vien", "Lớp học của tôi", "CmdOrCtrl+2"))
        .item(menu_item_with_accelerator("go:/practice", "Luyện đề", "CmdOrCtrl+3"))
        .item(menu_item_with_accelerator("go:/doc", "Bài đọc", "CmdOrCtrl+4"))
        .item(menu_item_with_accelerator("go:/tu-vung", "Sổ từ vựng", "CmdOrCtrl+5"))
        .item(menu_item_with_accelerator("go:/sprechen", "Cộng đồng", "CmdOrCtrl+6"));

    SubmenuBuilder window_menu("Cửa sổ");
    // Minimise, maximise, a separator, then bring all to front.
    add_maximize_item(add_minimize_item(window_menu)).separator();
    add_bring_all_to_front_item(window_menu);

    SubmenuBuilder help_menu("Trợ giúp");
    help_menu.item(plain_item("go:/ung-dung", "Về ứng dụng Lumivora"));

    platform::MenuBar bar;
    // The list holds pointers, so the builders are not copied; build is called on an rvalue,
    // leaving each builder moved from. The bar's submenus come in this order.
    for (SubmenuBuilder* submenu :
         {&app_menu, &file_menu, &edit_menu, &view_menu, &go_menu, &window_menu, &help_menu}) {
        bar.submenus.push_back(std::move(*submenu).build());
    }
    return bar;
}

// No error is produced on this path: the bar from app_menu_bar becomes a successful Result.
Result<platform::MenuBar> build_app_menu(platform::App& app) { return app_menu_bar(to_string(app.package_info().version)); }

}  // namespace lumivora::shell
