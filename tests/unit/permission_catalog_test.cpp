/*
 * Pins the contents of the catalogue that build_permission_catalog produces: the fifteen module
 * keys and their order, the totals of permissions, commands and default-set members, and for each
 * module an allow and deny pair per command plus its default set. listings holds the expected
 * data. One catalogue is built per suite and shared read-only by every test. The last test passes
 * each default set through AccessControl::add_rule, so a default-set member naming a permission
 * that does not exist fails there.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lumivora/access_control.hpp"

namespace lumivora {
namespace {

// One module's expected shape. permissions counts every entry, which is two per command plus any
// extras: core:window has 79 commands and 158 permissions, and dialog has 3 commands, 6 pair
// entries and four extras, making 10.
struct ModuleListing {
    std::string key;
    size_t permissions;
    std::vector<std::string> commands;
    std::vector<std::string> default_set;
};

// Every module with its permission count, its commands in byte order and its
// default set in its own order.
const std::vector<ModuleListing> listings = {
    {"core", 0,
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default"}},
    {"core:app", 32,
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
      "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
      "set_dock_visibility", "shell_version", "supports_multiple_windows", "version"},
     {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event", 8,
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image", 10,
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu", 44,
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
      "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
      "set_text", "text"},
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
      "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
      "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
      "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
    {"core:path", 16,
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
      "allow-extname", "allow-basename", "allow-is-absolute"}},
    {"core:resources", 2,
     {"close"},
     {"allow-close"}},
    {"core:tray", 24,
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview", 36,
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window", 158,
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
      "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
      "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
      "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
      "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
      "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor",
      "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
      "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
      "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
      "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
      "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
      "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
      "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
      "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
      "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
      "allow-scene-identifier", "allow-internal-toggle-maximize"}},
    {"deep-link", 8,
     {"get_current", "is_registered", "register", "unregister"},
     {"allow-get-current"}},
    {"dialog", 10,
     {"message", "open", "save"},
     {"allow-message", "allow-save", "allow-open"}},
    {"opener", 7,
     {"open_path", "open_url", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"updater", 8,
     {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    {"window-state", 6,
     {"filename", "restore_state", "save_window_state"},
     {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
};

// Maps a command to its permission name by turning underscores into hyphens, so "allow-" with
// "set_background_color" gives "allow-set-background-color".
std::string permission_for(const char* prefix, const std::string& command) {
    std::string name = prefix;
    for (char c : command) name.push_back(c == '_' ? '-' : c);
    return name;
}

class PermissionCatalogTest : public ::testing::Test {
protected:
    // Built once for the whole suite, because every test only reads it; TearDownTestSuite frees
    // it.
    static void SetUpTestSuite() { catalog_ = new PermissionCatalog(build_permission_catalog()); }
    static void TearDownTestSuite() { delete catalog_; }
    static PermissionCatalog* catalog_;
};
PermissionCatalog* PermissionCatalogTest::catalog_ = nullptr;

TEST_F(PermissionCatalogTest, FifteenModulesInByteOrderWithTheirTotals) {
    std::vector<std::string> keys, expected;
    size_t permissions = 0, commands = 0, members = 0;
    // The catalogue's own iteration order must equal the order of listings, where "core" sorts
    // before "core:app" and "window-state" comes last.
    for (const auto& [key, manifest] : *catalog_) {
        keys.push_back(key);
        permissions += manifest.permissions.size();
        members += manifest.default_set ? manifest.default_set->permissions.size() : 0;
        // Collected per module into a set, so a command named by several permissions counts once.
        // Dialog's ask and confirm entries name "message", which its own pair already covers.
        std::set<std::string> named;
        for (const auto& [name, permission] : manifest.permissions) {
            named.insert(permission.allowed_commands.begin(), permission.allowed_commands.end());
            named.insert(permission.denied_commands.begin(), permission.denied_commands.end());
        }
        commands += named.size();
    }
    for (const auto& listing : listings) expected.push_back(listing.key);
    EXPECT_EQ(keys, expected);
    // 2 × 182 pair entries give 364, plus dialog's four extras and opener's allow-default-urls,
    // making 369.
    EXPECT_EQ(permissions, 369u);
    // The sum of the command lists: 16 for core:app, 79 for core:window and so on.
    EXPECT_EQ(commands, 182u);
    // The sum of the default-set lengths, for example 9 for core and 28 for core:window.
    EXPECT_EQ(members, 115u);
}

TEST_F(PermissionCatalogTest, EveryModuleHasItsCommandsAndDefaultSet) {
    for (const auto& listing : listings) {
        SCOPED_TRACE(listing.key);
        auto found = catalog_->find(listing.key);
        // ASSERT, because the lines below dereference found.
        ASSERT_NE(found, catalog_->end());
        const PermissionManifest& manifest = found->second;
        EXPECT_EQ(manifest.permissions.size(), listing.permissions);
        // Every listed module, core included, has a default set, and all of them are named
        // "default" with no description.
        ASSERT_TRUE(manifest.default_set.has_value());
        EXPECT_EQ(manifest.default_set->identifier, "default");
        EXPECT_EQ(manifest.default_set->description, "");
        EXPECT_EQ(manifest.default_set->permissions, listing.default_set);
        EXPECT_TRUE(manifest.permission_sets.empty());
        EXPECT_FALSE(manifest.global_scope_schema.has_value());

        // Each command has exactly one allow- permission allowing only it and one deny- permission
        // denying only it.
        for (const std::string& command : listing.commands) {
            SCOPED_TRACE(command);
            auto allow = manifest.permissions.find(permission_for("allow-", command));
            auto deny = manifest.permissions.find(permission_for("deny-", command));
            ASSERT_NE(allow, manifest.permissions.end());
            ASSERT_NE(deny, manifest.permissions.end());
            EXPECT_EQ(allow->second.allowed_commands, std::vector<std::string>{command});
            EXPECT_TRUE(allow->second.denied_commands.empty());
            EXPECT_EQ(deny->second.denied_commands, std::vector<std::string>{command});
            EXPECT_TRUE(deny->second.allowed_commands.empty());
        }
        // Iteration is in byte order: every allow- before every deny-.
        std::string previous;
        // Names sort strictly upward, which also rules out duplicates. Because 'a' sorts before
        // 'd', no allow- name may come after the first deny- name.
        bool seen_deny = false;
        for (const auto& [name, permission] : manifest.permissions) {
            EXPECT_EQ(permission.identifier, name);
            EXPECT_LT(previous, name);
            previous = name;
            if (name.starts_with("deny-")) seen_deny = true;
            if (seen_deny) {
                EXPECT_FALSE(name.starts_with("allow-")) << name;
            }
            // No entry in any module carries a description, platform list or version.
            EXPECT_FALSE(permission.description || permission.platforms || permission.version) << name;
        }
    }
}

// Dialog's extra permissions map ask and confirm onto the message command, allowing or denying it.
TEST_F(PermissionCatalogTest, ModulesWithPermissionsOfTheirOwn) {
    const auto& dialog = catalog_->at("dialog").permissions;
    for (const char* name : {"allow-ask", "allow-confirm"}) {
        EXPECT_EQ(dialog.at(name).allowed_commands, std::vector<std::string>{"message"}) << name;
        EXPECT_TRUE(dialog.at(name).denied_commands.empty()) << name;
    }
    for (const char* name : {"deny-ask", "deny-confirm"}) {
        EXPECT_EQ(dialog.at(name).denied_commands, std::vector<std::string>{"message"}) << name;
        EXPECT_TRUE(dialog.at(name).allowed_commands.empty()) << name;
    }
    // No permission anywhere allows a command called ask or confirm, and only opener's
    // allow-default-urls carries a scope.
    for (const auto& [module, manifest] : *catalog_) {
        for (const auto& [name, permission] : manifest.permissions) {
            for (const auto& command : permission.allowed_commands) {
                EXPECT_TRUE(command != "ask" && command != "confirm") << module << " " << name;
            }
            if (name != "allow-default-urls") {
                EXPECT_FALSE(permission.scope_allow || permission.scope_deny) << module << " " << name;
            }
        }
    }

    const auto& opener = catalog_->at("opener").permissions;
    // A scope-only permission: it names no command, and its allowed URL patterns come in this
    // order. It has no deny- counterpart.
    const Permission& urls = opener.at("allow-default-urls");
    EXPECT_TRUE(urls.allowed_commands.empty());
    EXPECT_TRUE(urls.denied_commands.empty());
    ASSERT_TRUE(urls.scope_allow.has_value());
    EXPECT_EQ(Json(*urls.scope_allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_FALSE(urls.scope_deny.has_value());
    EXPECT_FALSE(opener.contains("deny-default-urls"));
}

TEST_F(PermissionCatalogTest, EveryDefaultSetResolves) {
    // Each member names a permission or set that exists, so a rule granting
    // a module's default set resolves.
    for (const auto& listing : listings) {
        // A fresh AccessControl per module, so one failing set does not affect the next check.
        AccessControl access(*catalog_);
        CapabilityRule rule;
        rule.identifier = "test";
        rule.local = true;
        rule.windows = {"*"};
        // For the "core" key this is "core:default", whose members are the other core modules'
        // default sets, which must resolve in turn.
        ASSERT_TRUE(rule.add_permission(listing.key + ":default").ok());
        auto added = access.add_rule(rule);
        EXPECT_TRUE(added.ok()) << listing.key << ": " << (added.ok() ? "" : added.error().message);
    }

    AccessControl access(*catalog_);
    CapabilityRule rule;
    rule.local = true;
    rule.windows = {"*"};
    ASSERT_TRUE(rule.add_permission("core:window:default").ok());
    ASSERT_TRUE(access.add_rule(rule).ok());
    // The core:window default set has 28 members, each allowing one command, so the grant allows
    // 28 commands.
    EXPECT_EQ(access.allowed_commands().size(), 28u);
    EXPECT_TRUE(access.allowed_commands().contains("plugin:window|internal_toggle_maximize"));
    // close is only in core:window's command list, not in its default set, so the default grant
    // leaves it out.
    EXPECT_FALSE(access.allowed_commands().contains("plugin:window|close"));
}

}  // namespace
}  // namespace lumivora
