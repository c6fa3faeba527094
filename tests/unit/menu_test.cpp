/*
 * Unit tests for the app's menu bar, keyboard accelerators, menu command dispatch and text zoom.
 * Menu-layout tests build the bar with app_menu_bar, flatten each entry to a text row with
 * describe, and compare the rows against expected tables. Command tests pass ids to
 * run_menu_command with FakeHost, which records every request made of the application in call
 * order. The zoom level is process-wide state, read by zoom_level and changed by
 * update_zoom_level. Because that state carries over between tests, each test that depends on the
 * starting level resets it first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "menu.hpp"
#include "zoom.hpp"

namespace lumivora::shell {
namespace {

using platform::MenuItem;
using platform::MenuRole;
using platform::MenuSeparator;
using platform::PredefinedMenuItem;

// One row per entry, as the menu shows it: "sep", "role:<role> <label>", or
// "<id> | <label> | <accelerator or ->".
std::string describe(const platform::MenuEntry& entry) {
    // Separators hold no data, so they all collapse to the same row and are told apart only by
    // their position.
    if (std::holds_alternative<MenuSeparator>(entry)) return "sep";
    if (const auto* p = std::get_if<PredefinedMenuItem>(&entry)) {
        // The map is built once; at() throws for a role missing from it, and the test then fails
        // instead of printing a blank name.
        static const std::map<MenuRole, std::string> names = {
            {MenuRole::about, "about"},
            {MenuRole::services, "services"},
            {MenuRole::hide, "hide"},
            {MenuRole::hide_others, "hide-others"},
            {MenuRole::show_all, "show-all"},
            {MenuRole::quit, "quit"},
            {MenuRole::close_window, "close-window"},
            {MenuRole::undo, "undo"},
            {MenuRole::redo, "redo"},
            {MenuRole::cut, "cut"},
            {MenuRole::copy, "copy"},
            {MenuRole::paste, "paste"},
            {MenuRole::select_all, "select-all"},
            {MenuRole::fullscreen, "fullscreen"},
            {MenuRole::minimize, "minimize"},
            {MenuRole::maximize, "maximize"},
            {MenuRole::bring_all_to_front, "bring-all-to-front"},
        };
        return "role:" + names.at(p->role) + " " + p->label;
    }
    // Anything that is neither a separator nor a predefined item must be a MenuItem; std::get
    // throws if the variant holds another type.
    const auto& item = std::get<MenuItem>(entry);
    // "-" marks an absent accelerator, so a missing shortcut is not confused with one whose text
    // is empty.
    return item.id + " | " + item.label + " | " + (item.accelerator ? item.accelerator->text : "-");
}

TEST(AppMenu, MatchesTheProductTables) {
    const std::map<std::string, std::vector<std::string>> expected_rows = {
        {"Lumivora",
         {"role:about Giới thiệu Lumivora", "sep", "go:/workspace#cai-dat | Cài đặt\u2026 | CmdOrCtrl+,",
          "web | Mở Lumivora trên trình duyệt | -", "cap-nhat | Kiểm tra bản cập nhật\u2026 | -", "sep",
          "role:services Dịch vụ", "sep", "role:hide Ẩn Lumivora", "role:hide-others Ẩn các ứng dụng khác",
          "role:show-all Hiện tất cả", "sep", "role:quit Thoát Lumivora"}},
        {"Tệp", {"new-window | Cửa sổ mới | CmdOrCtrl+N", "sep", "role:close-window Đóng cửa sổ"}},
        {"Sửa",
         {"role:undo Hoàn tác", "role:redo Làm lại", "sep", "role:cut Cắt", "role:copy Sao chép", "role:paste Dán",
          "role:select-all Chọn tất cả"}},
        {"Xem",
         {"reload | Tải lại | CmdOrCtrl+R", "sep", "zoom-in | Phóng to chữ | CmdOrCtrl+=",
          "zoom-out | Thu nhỏ chữ | CmdOrCtrl+-", "zoom-reset | Cỡ chữ mặc định | CmdOrCtrl+0", "sep",
          "role:fullscreen Toàn màn hình"}},
        {"Đi tới",
         {"back | Quay lại | CmdOrCtrl+[", "forward | Tiến tới | CmdOrCtrl+]", "sep",
          "go:/workspace | Bàn làm việc | CmdOrCtrl+1", "go:/thu-vien | Lớp học của tôi | CmdOrCtrl+2",
          "go:/practice | Luyện đề | CmdOrCtrl+3", "go:/doc | Bài đọc | CmdOrCtrl+4",
          "go:/tu-vung | Sổ từ vựng | CmdOrCtrl+5", "go:/sprechen | Cộng đồng | CmdOrCtrl+6"}},
        {"Cửa sổ",
         {"role:minimize Thu nhỏ", "role:maximize Phóng to", "sep", "role:bring-all-to-front Đưa tất cả lên trước"}},
        {"Trợ giúp", {"go:/ung-dung | Về ứng dụng Lumivora | -"}},
    };
    // The order is listed separately because std::map sorts its keys by bytes, not in the order
    // the menu shows them.
    const std::vector<std::string> order = {"Lumivora", "Tệp", "Sửa", "Xem", "Đi tới", "Cửa sổ", "Trợ giúp"};
    // These are the row counts of the tables above, in menu order; checking the size first gives a
    // clearer failure than a whole-vector mismatch.
    const std::vector<size_t> counts = {13, 3, 7, 7, 9, 4, 1};

    const platform::MenuBar bar = app_menu_bar("0.2.1");
    // ASSERT stops the test here, so the loop never indexes past the end of a shorter bar.
    ASSERT_EQ(bar.submenus.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& submenu = bar.submenus[i];
        EXPECT_EQ(submenu.title, order[i]);
        EXPECT_TRUE(submenu.enabled);
        EXPECT_EQ(submenu.entries.size(), counts[i]) << submenu.title;
        std::vector<std::string> rows;
        for (const auto& entry : submenu.entries) rows.push_back(describe(entry));
        EXPECT_EQ(rows, expected_rows.at(order[i])) << submenu.title;
    }
}

TEST(AppMenu, CustomItemsAreEnabledAndEveryShortcutParses) {
    const platform::MenuBar bar = app_menu_bar("0.2.1");
    std::vector<std::string> without_shortcut;
    std::map<char, std::string> by_key;
    for (const auto& submenu : bar.submenus) {
        for (const auto& entry : submenu.entries) {
            // Only custom items have ids and accelerators to check; separators and predefined
            // roles are skipped.
            const auto* item = std::get_if<MenuItem>(&entry);
            if (!item) continue;
            EXPECT_TRUE(item->enabled) << item->id;
            if (!item->accelerator) {
                without_shortcut.push_back(item->id);
                continue;
            }
            const auto& a = *item->accelerator;
            // 11 is the 10 characters of "CmdOrCtrl+" plus one key character, so every shortcut is
            // that prefix followed by exactly one key.
            EXPECT_EQ(a.text.size(), 11u) << a.text;
            EXPECT_TRUE(a.text.starts_with("CmdOrCtrl+")) << a.text;
            EXPECT_TRUE(a.control && !a.shift && !a.alt) << a.text;
            // emplace leaves the map unchanged and returns false in .second when the key is
            // already taken, so two items sharing one key fail here.
            EXPECT_TRUE(by_key.emplace(a.key, item->id).second) << "two items on Ctrl+" << a.key;
        }
    }
    // Menu order: the first two come from the first submenu and "go:/ung-dung" from the last one.
    EXPECT_EQ(without_shortcut, (std::vector<std::string>{"web", "cap-nhat", "go:/ung-dung"}));
    // Ctrl+1 to Ctrl+6 follow the sections in the order of the Go menu.
    const char* sections[] = {"go:/workspace", "go:/thu-vien", "go:/practice", "go:/doc", "go:/tu-vung", "go:/sprechen"};
    // digit - '1' maps '1'..'6' to indexes 0..5; at() throws if no item uses that digit.
    for (char digit = '1'; digit <= '6'; ++digit) EXPECT_EQ(by_key.at(digit), sections[digit - '1']);
    EXPECT_EQ(by_key.at('N'), "new-window");
    EXPECT_EQ(by_key.at('='), "zoom-in");
}

TEST(AppMenu, AboutCarriesNameVersionAndComments) {
    const platform::MenuBar bar = app_menu_bar("9.8.7");
    // The about item must be the first entry of the first submenu; std::get throws if that entry
    // is not a predefined item.
    const auto& about = std::get<PredefinedMenuItem>(bar.submenus.at(0).entries.at(0));
    ASSERT_EQ(about.role, MenuRole::about);
    // ASSERT guards the dereference on the next line.
    ASSERT_TRUE(about.about);
    const auto& m = *about.about;
    EXPECT_EQ(m.name, "Lumivora");
    EXPECT_EQ(m.version, "9.8.7");
    EXPECT_EQ(m.comments, "Học tiếng Đức cho người Việt \u2014 kho\u00e1 học, luyện đề, bài đọc, sổ từ vựng.");
    // A braced list deduces one element type, so these six fields share a type, and each must be
    // empty.
    for (const auto& unset : {m.short_version, m.copyright, m.license, m.website, m.website_label, m.credits}) {
        EXPECT_FALSE(unset);
    }
    EXPECT_FALSE(m.authors);
    EXPECT_FALSE(m.icon);
    // Only the about item carries metadata.
    for (const auto& submenu : bar.submenus) {
        for (const auto& entry : submenu.entries) {
            // Roles other than about are checked, so metadata attached to any other predefined
            // item fails.
            if (const auto* p = std::get_if<PredefinedMenuItem>(&entry); p && p->role != MenuRole::about) {
                EXPECT_FALSE(p->about) << p->label;
            }
        }
    }
}

TEST(Accelerators, ParseOrAreDropped) {
    struct Case {
        const char* text;
        std::optional<platform::Accelerator> parsed;
    };
    const Case cases[] = {
        {"CmdOrCtrl+N", platform::Accelerator{"CmdOrCtrl+N", true, false, false, 'N'}},
        {"CmdOrCtrl+n", platform::Accelerator{"CmdOrCtrl+n", true, false, false, 'N'}},
        {"CmdOrCtrl+,", platform::Accelerator{"CmdOrCtrl+,", true, false, false, ','}},
        {"ctrl+shift+Z", platform::Accelerator{"ctrl+shift+Z", true, true, false, 'Z'}},
        {"Alt+1", platform::Accelerator{"Alt+1", false, false, true, '1'}},
        {"CommandOrControl+]", platform::Accelerator{"CommandOrControl+]", true, false, false, ']'}},
        {"", std::nullopt},
        {"N", std::nullopt},             // no modifier: it would swallow typing
        {"Shift+N", std::nullopt},       // the same
        {"CmdOrCtrl+", std::nullopt},    // no key
        {"CmdOrCtrl+NN", std::nullopt},  // a key is one character
        {"CmdOrCtrl+ ", std::nullopt},
        {"Hyper+N", std::nullopt},
        {"CmdOrCtrl++", std::nullopt},
        {"CmdOrCtrl+\xc3\xa9", std::nullopt},
    };
    // The whole optional is compared, so a parse must either fail or match every field, including
    // text.
    for (const auto& c : cases) EXPECT_EQ(platform::parse_accelerator(c.text), c.parsed) << c.text;

    // menu_item keeps the item but drops an accelerator that does not parse; "Nope" has four
    // characters where one is allowed.
    const auto dropped = platform::menu_item("x", "X", true, "CmdOrCtrl+Nope");
    EXPECT_FALSE(dropped.accelerator);
    EXPECT_EQ(dropped.id, "x");
}

TEST(Accelerators, TextSizeKeysHaveTheirDesktopAliases) {
    using Alias = platform::AcceleratorAlias;
    struct Case {
        const char* text;
        std::vector<Alias> aliases;
    };
    const Case cases[] = {
        {"CmdOrCtrl+=", {{'+', false}, {'+', true}}},
        {"Ctrl+-", {{'-', true}}},
        {"Control+0", {{'0', true}}},
        // Only with Control alone: Shift or Alt make another command.
        {"CmdOrCtrl+Shift+=", {}},
        {"CmdOrCtrl+Alt+-", {}},
        {"Alt+0", {}},
        // The other digits keep to the main row: Ctrl+1..6 are sections.
        {"CmdOrCtrl+1", {}},
        {"CmdOrCtrl+N", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = platform::parse_accelerator(c.text);
        // Aliases are computed from a parsed accelerator, so every case here must parse first.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(platform::accelerator_aliases(*parsed), c.aliases) << c.text;
    }

    // In the app's own menu the three text-size items, and only they, gain keys.
    std::map<std::string, std::vector<Alias>> with_aliases;
    for (const auto& submenu : app_menu_bar("1.0.0").submenus) {
        for (const auto& entry : submenu.entries) {
            const auto* item = std::get_if<MenuItem>(&entry);
            if (!item || !item->accelerator) continue;
            // Only items with aliases are recorded, so the map equality below also shows that no
            // other item gains any.
            if (auto aliases = platform::accelerator_aliases(*item->accelerator); !aliases.empty()) {
                with_aliases[item->id] = std::move(aliases);
            }
        }
    }
    const std::map<std::string, std::vector<Alias>> expected = {
        {"zoom-in", {{'+', false}, {'+', true}}},
        {"zoom-out", {{'-', true}}},
        {"zoom-reset", {{'0', true}}},
    };
    EXPECT_EQ(with_aliases, expected);
}

TEST(MenuCommandIds, AreComparedByteForByte) {
    using Kind = MenuCommand::Kind;
    struct Case {
        const char* id;
        Kind kind;
        std::string path;
    };
    const Case cases[] = {
        {"new-window", Kind::new_window, ""},
        {"web", Kind::web, ""},
        {"cap-nhat", Kind::check_for_updates, ""},
        {"back", Kind::back, ""},
        {"forward", Kind::forward, ""},
        {"reload", Kind::reload, ""},
        {"zoom-in", Kind::zoom_in, ""},
        {"zoom-out", Kind::zoom_out, ""},
        {"zoom-reset", Kind::zoom_reset, ""},
        {"go:/practice", Kind::go, "/practice"},
        {"go:/workspace#cai-dat", Kind::go, "/workspace#cai-dat"},
        {"go:", Kind::go, ""},
        {"go: /x ", Kind::go, " /x "},
        {"Reload", Kind::none, ""},
        {"reload ", Kind::none, ""},
        {" reload", Kind::none, ""},
        {"GO:/practice", Kind::none, ""},
        {"go", Kind::none, ""},
        {"zoom", Kind::none, ""},
        {"", Kind::none, ""},
    };
    for (const auto& c : cases) {
        const auto command = parse_menu_command(c.id);
        EXPECT_EQ(command.kind, c.kind) << '"' << c.id << '"';
        EXPECT_EQ(command.path, c.path) << '"' << c.id << '"';
    }
}

TEST(PageNavigateScript, IsTheExactEventDispatch) {
    const std::string head = "window.dispatchEvent(new CustomEvent('lv:di-toi', { detail: ";
    // Pinning the prefix length makes any change to the fixed event text show up here.
    EXPECT_EQ(head.size(), 60u);
    EXPECT_EQ(page_navigate_script("/practice"), head + "\"/practice\" }))");
    EXPECT_EQ(page_navigate_script(""), head + "\"\" }))");
    // The path becomes a double-quoted script string with the quote and backslash escaped: /a"b\c
    // is written as "/a\"b\\c".
    EXPECT_EQ(page_navigate_script("/a\"b\\c"), head + "\"/a\\\"b\\\\c\" }))");
}

TEST(Zoom, CandidateIsBoundedBeforeRounding) {
    struct Case {
        double current;
        ZoomStep step;
        double candidate;
    };
    const Case cases[] = {
        {1.0, ZoomStep::in, 1.0 + 0.1},  {1.95, ZoomStep::in, 2.0},   {2.0, ZoomStep::in, 2.0},
        {1.0, ZoomStep::out, 1.0 - 0.1}, {0.65, ZoomStep::out, 0.6},  {0.6, ZoomStep::out, 0.6},
        {1.7, ZoomStep::reset, 1.0},     {1.0, ZoomStep::reset, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zoom_candidate(c.current, c.step), c.candidate) << c.current << " step " << static_cast<int>(c.step);
    }
    // Halves go away from zero.
    EXPECT_EQ(round_zoom(1.25), 1.3);
    EXPECT_EQ(round_zoom(0.75), 0.8);
    EXPECT_EQ(round_zoom(1.1 + 0.1), 1.2);
    // In binary doubles 1.1 + 0.1 is not exactly 1.2, which is why stepping rounds after adding.
    EXPECT_NE(1.1 + 0.1, 1.2);
}

TEST(Zoom, StepsLandOnTenthsAndStopAtTheBounds) {
    // Earlier tests may have left the shared level anywhere, so it is reset before being counted
    // from 1.0.
    update_zoom_level(ZoomStep::reset);
    ASSERT_EQ(zoom_level(), 1.0);
    // Ten steps from 1.0 give 1.1 through 2.0, k / 10.0 for k = 11..20, each matching the stored
    // level exactly.
    for (int k = 11; k <= 20; ++k) {
        EXPECT_EQ(update_zoom_level(ZoomStep::in), k / 10.0);
        EXPECT_EQ(zoom_level(), k / 10.0);
    }
    // An eleventh step at 2.0 returns the same bound.
    EXPECT_EQ(update_zoom_level(ZoomStep::in), 2.0);

    update_zoom_level(ZoomStep::reset);
    // Four steps out give 0.9 down to 0.6; the fifth stays at 0.6.
    for (int k = 9; k >= 6; --k) EXPECT_EQ(update_zoom_level(ZoomStep::out), k / 10.0);
    EXPECT_EQ(update_zoom_level(ZoomStep::out), 0.6);
    EXPECT_EQ(update_zoom_level(ZoomStep::reset), 1.0);
}

// Records what the commands ask of the application.
class FakeHost final : public MenuCommandHost {
public:
    // One string per request, in the order the commands made them.
    std::vector<std::string> calls;
    // Returned as the target window; left empty, window commands find no target.
    std::optional<std::string> target;
    // Returned as the open web views, the windows a zoom change is applied to.
    std::vector<std::string> windows;
    // Set when a window operation found the zoom lock still held.
    bool lock_held_during_window_operation = false;

    void create_window(const Url& url) override { calls.push_back("create " + url.href()); }
    void open_in_browser(const std::string& url) override { calls.push_back("browser " + url); }
    void check_for_updates() override { calls.push_back("update-check"); }
    std::optional<std::string> focused_or_main_window_label() override { return target; }
    void eval(const std::string& label, const std::string& script) override {
        calls.push_back("eval " + label + " " + script);
    }
    std::vector<std::string> webview_windows() override { return windows; }
    void set_zoom(const std::string& label, double factor) override {
        // Another thread reads the level; it would block while the lock is held.
        auto reader = std::async(std::launch::async, [] { return zoom_level(); });
        // If the level cannot be read within two seconds, the caller of set_zoom is taken to still
        // hold the lock.
        if (reader.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            lock_held_during_window_operation = true;
        }
        // std::to_string prints a double with six decimals, which is why the expected rows read
        // like "1.200000".
        calls.push_back("zoom " + label + " " + std::to_string(factor));
    }
};

const ServiceBase& hoc() {
    // value() throws if the address is refused; the static makes it parsed once for all tests.
    static const ServiceBase service = read_service_base("https://hoc.lumivora.vn").value();
    return service;
}

TEST(MenuCommands, ApplicationCommandsNeedNoTargetWindow) {
    // The browser gets the address as configured; the new window its parse.
    struct Case {
        std::string_view base, window, browser;
    };
    const Case cases[] = {
        {"https://hoc.lumivora.vn", "https://hoc.lumivora.vn/workspace", "https://hoc.lumivora.vn/workspace"},
        {"https://HOC.lumivora.vn:443//", "https://hoc.lumivora.vn/workspace", "https://HOC.lumivora.vn:443/workspace"},
        {"http://127.0.0.1:38471/lv/", "http://127.0.0.1:38471/lv/workspace", "http://127.0.0.1:38471/lv/workspace"},
    };
    for (const auto& c : cases) {
        const auto service = read_service_base(c.base);
        ASSERT_TRUE(service) << c.base;
        // With no target and no windows, these four commands still reach the host.
        FakeHost host;  // no window at all
        run_menu_command(host, *service, "new-window");
        run_menu_command(host, *service, "web");
        run_menu_command(host, *service, "cap-nhat");
        // Repeating the command gives a second call; nothing is merged.
        run_menu_command(host, *service, "cap-nhat");
        EXPECT_EQ(host.calls, (std::vector<std::string>{"create " + std::string(c.window),
                                                        "browser " + std::string(c.browser), "update-check",
                                                        "update-check"}))
            << c.base;
    }
}

TEST(MenuCommands, WindowCommandsActOnTheTargetOnly) {
    FakeHost host;
    host.target = "lumivora-1";
    host.windows = {"main", "lumivora-1"};
    // Only the first six ids are commands; "Reload", "reload " and "nonsense" parse to none and
    // leave no call.
    for (const char* id : {"back", "forward", "reload", "go:/practice", "go:/workspace#cai-dat", "go:", "Reload",
                           "reload ", "nonsense"}) {
        run_menu_command(host, hoc(), id);
    }
    const std::string head = "eval lumivora-1 window.dispatchEvent(new CustomEvent('lv:di-toi', { detail: ";
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "eval lumivora-1 history.back()",
                              "eval lumivora-1 history.forward()",
                              "eval lumivora-1 location.reload()",
                              head + "\"/practice\" }))",
                              head + "\"/workspace#cai-dat\" }))",
                              head + "\"\" }))",
                          }));
}

TEST(MenuCommands, WithoutTargetWindowNothingHappensAndZoomStays) {
    update_zoom_level(ZoomStep::reset);
    FakeHost host;
    host.windows = {"lumivora-2", "lumivora-3"};  // open, but none focused and none is main
    // With no target, even the zoom commands change nothing, so the level below stays at 1.0.
    for (const char* id : {"back", "forward", "reload", "zoom-in", "zoom-out", "zoom-reset", "go:/doc", "go:"}) {
        run_menu_command(host, hoc(), id);
    }
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(zoom_level(), 1.0);
}

TEST(MenuCommands, ZoomIsAppliedToEveryWindowOutsideTheLock) {
    update_zoom_level(ZoomStep::reset);
    FakeHost host;
    host.target = "main";
    host.windows = {"main", "lumivora-1", "lumivora-2"};
    // Two steps from 1.0 give 1.1 and then 1.2, each applied to all three windows: six calls, the
    // last three at 1.2.
    run_menu_command(host, hoc(), "zoom-in");
    run_menu_command(host, hoc(), "zoom-in");
    EXPECT_EQ(zoom_level(), 1.2);
    // False means set_zoom's reader thread was never blocked by the lock.
    EXPECT_FALSE(host.lock_held_during_window_operation);
    const std::vector<std::string> expected_tail = {"zoom main 1.200000", "zoom lumivora-1 1.200000",
                                                    "zoom lumivora-2 1.200000"};
    ASSERT_EQ(host.calls.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(host.calls.begin() + 3, host.calls.end()), expected_tail);

    // At a bound, and on a reset at 1.0, the value stays and is applied again.
    for (int i = 0; i < 12; ++i) run_menu_command(host, hoc(), "zoom-in");
    host.calls.clear();
    run_menu_command(host, hoc(), "zoom-in");
    EXPECT_EQ(zoom_level(), 2.0);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"zoom main 2.000000", "zoom lumivora-1 2.000000",
                                                    "zoom lumivora-2 2.000000"}));
    // The first reset moves from 2.0 to 1.0, so the next reset starts at 1.0 yet is still applied
    // to every window.
    run_menu_command(host, hoc(), "zoom-reset");
    host.calls.clear();
    run_menu_command(host, hoc(), "zoom-reset");
    EXPECT_EQ(host.calls, (std::vector<std::string>{"zoom main 1.000000", "zoom lumivora-1 1.000000",
                                                    "zoom lumivora-2 1.000000"}));
}

}  // namespace
}  // namespace lumivora::shell
