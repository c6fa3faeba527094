/*
 * Unit tests for AccessControl and permission identifiers. They build the shared permission
 * catalogue once, give it hand-made CapabilityRules, and check the grants, scopes and refusals
 * that come out. Each test makes a fresh AccessControl from the catalogue and adds rules with
 * add_rule. It then reads allowed_commands, command_scopes or global_scopes, or asks decide about
 * a command key, window, webview and page origin. A failing rule is checked for its exact message
 * and also for leaving no grant behind, so add_rule must change nothing unless the whole rule
 * succeeds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumivora/access_control.hpp"

namespace lumivora {
namespace {

// Built on the first call and shared by every test; a test that needs a changed catalogue copies
// it, as the platform test does, and leaves this one alone.
const PermissionCatalog& catalog() {
    static const PermissionCatalog built = build_permission_catalog();
    return built;
}

// Fills rule.permissions directly rather than through add_permission, so bad names reach add_rule
// and its own check can be tested. The defaults give a local-only rule for every window ("*") with
// no remote URLs, and each permission has empty allow and deny scopes.
CapabilityRule rule_with(std::vector<std::string> permissions, bool local = true,
                         std::optional<std::vector<std::string>> remote = std::nullopt,
                         std::vector<std::string> windows = {"*"}) {
    CapabilityRule rule;
    rule.identifier = "test-rule";
    rule.local = local;
    rule.remote_urls = std::move(remote);
    rule.windows = std::move(windows);
    for (auto& permission : permissions) rule.permissions.push_back({std::move(permission), {}, {}});
    return rule;
}

UrlParts service_page(std::string_view path = "/workspace") {
    return UrlParts{"https", "", "", "hoc.lumivora.vn", "", path, "", ""};
}

// Valid names are colon-separated segments of ASCII letters and digits joined by single hyphens. A
// leading, trailing or doubled hyphen or colon, other punctuation, a space or a non-ASCII byte is
// refused. Each refusal carries the same message quoting the input, and the last invalid entry is
// refused even though every segment fits that shape.
TEST(PermissionIdentifierTest, AcceptsModuleQualifiedNamesAndRejectsTheRest) {
    for (const char* valid : {"core:window:allow-start-dragging", "opener:default", "deep-link:allow-get-current",
                              "window-state:allow-filename", "a", "Core:Window:Allow-X", "x1:y2"}) {
        EXPECT_TRUE(validate_permission_identifier(valid).ok()) << valid;
    }
    for (const char* invalid : {"", "-a", "a-", ":a", "a:", "a--b", "a::b", "a-:b", "a:-b", "a_b", "a b", "a.b",
                                "h\xc3\xb4", "core:window:allow-start-dragging-", "lumivora-plugin-x:default"}) {
        auto result = validate_permission_identifier(invalid);
        ASSERT_FALSE(result.ok()) << invalid;
        EXPECT_EQ(result.error().message, "invalid permission identifier '" + std::string(invalid) + "'");
    }
}

TEST(PermissionIdentifierTest, RulesCheckEachPermissionAsItIsAdded) {
    CapabilityRule rule;
    // add_permission checks the name before storing it, so the refused entry is not added and the
    // rule keeps exactly one permission.
    EXPECT_TRUE(rule.add_permission("core:window:allow-start-dragging").ok());
    auto refused = rule.add_permission("core:window:allow-");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "invalid permission identifier 'core:window:allow-'");
    EXPECT_EQ(rule.permissions.size(), 1u);

    // An entry made by hand is checked again when the rule is added.
    AccessControl access(catalog());
    // rule_with bypasses add_permission, so "bad--id" reaches add_rule. add_rule fails there and
    // also keeps no grant for the valid permission listed before it.
    auto added = access.add_rule(rule_with({"core:window:allow-start-dragging", "bad--id"}));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().message, "invalid permission identifier 'bad--id'");
    EXPECT_TRUE(access.allowed_commands().empty());
}

TEST(AccessControlTest, StartsWithTheCatalogueAndNoGrant) {
    AccessControl access(catalog());
    // The catalogue has 15 modules, the same ones listed in the messages below. With no rule
    // added, decide refuses even a local page.
    EXPECT_EQ(access.catalog().size(), 15u);
    EXPECT_TRUE(access.allowed_commands().empty());
    EXPECT_TRUE(access.denied_commands().empty());
    EXPECT_TRUE(access.command_scopes().empty());
    EXPECT_TRUE(access.global_scopes().empty());
    EXPECT_FALSE(access.has_application_module());
    EXPECT_FALSE(access.decide("plugin:window|start_dragging", "main", "main", PageOrigin::local()));
}

TEST(AccessControlTest, CommandKeys) {
    // A plugin command key is "plugin:<module>|<command>" with any "core:" prefix dropped; a
    // command of application_module_key keeps its bare name.
    EXPECT_EQ(command_key("core:window", "start_dragging"), "plugin:window|start_dragging");
    EXPECT_EQ(command_key("opener", "open_url"), "plugin:opener|open_url");
    EXPECT_EQ(command_key("window-state", "filename"), "plugin:window-state|filename");
    EXPECT_EQ(command_key(application_module_key, "greet"), "greet");
}

TEST(AccessControlTest, RulesThatDoNotResolveNameTheReasonAndChangeNothing) {
    struct Case {
        std::vector<std::string> permissions;
        std::string message;
    };
    // Each failing case lists a valid permission first, so the test only passes if add_rule
    // commits nothing from a rule that fails later. An unknown module lists every module in sorted
    // order. An unknown permission names both permission and module. An unqualified name such as
    // "greet" is looked up in the '__app__' module, which this catalogue lacks.
    const std::vector<Case> cases = {
        {{"core:window:allow-start-dragging", "core:windw:allow-close"},
         "unknown permission module 'core:windw'; available modules: core, core:app, core:event, core:image, "
         "core:menu, core:path, core:resources, core:tray, core:webview, core:window, deep-link, dialog, opener, "
         "updater, window-state"},
        {{"core:window:allow-start-dragging", "core:window:allow-fly"},
         "permission 'allow-fly' not found in module 'core:window'"},
        {{"greet"}, "unknown permission module '__app__'; available modules: core, core:app, core:event, "
                    "core:image, core:menu, core:path, core:resources, core:tray, core:webview, core:window, "
                    "deep-link, dialog, opener, updater, window-state"},
    };
    for (const auto& c : cases) {
        AccessControl access(catalog());
        auto added = access.add_rule(rule_with(c.permissions));
        ASSERT_FALSE(added.ok());
        EXPECT_EQ(added.error().message, c.message);
        EXPECT_TRUE(access.allowed_commands().empty()) << "a failed rule left grants behind";
    }

    AccessControl access(catalog());
    // A remote pattern without a scheme is refused, with the pattern quoted in the message. A
    // window label "main[" that does not parse as a pattern is refused too.
    auto bad_pattern = access.add_rule(rule_with({"core:window:allow-close"}, false, {{"hoc.lumivora.vn/*"}}));
    ASSERT_FALSE(bad_pattern.ok());
    EXPECT_NE(bad_pattern.error().message.find("hoc.lumivora.vn/*"), std::string::npos);
    auto bad_label = access.add_rule(rule_with({"core:window:allow-close"}, true, std::nullopt, {"main["}));
    EXPECT_FALSE(bad_label.ok());
    EXPECT_TRUE(access.allowed_commands().empty());
}

TEST(AccessControlTest, GrantsPerContextInOrderAndNothingReplaced) {
    AccessControl access(catalog());
    // Each context gets its own grant: the local one first, then each remote URL in the rule's
    // order. The second, remote-only rule appends to the same list, giving 1 + 2 + 1 = 4 grants.
    ASSERT_TRUE(access.add_rule(rule_with({"core:window:allow-close"}, true,
                                          {{"https://a.vn/*", "https://b.vn/*"}}))
                    .ok());
    ASSERT_TRUE(access.add_rule(rule_with({"core:window:allow-close"}, false, {{"https://c.vn/*"}})).ok());
    const auto& grants = access.allowed_commands().at("plugin:window|close");
    ASSERT_EQ(grants.size(), 4u);
    EXPECT_TRUE(grants[0]->is_local());
    EXPECT_EQ(grants[1]->remote->text(), "https://a.vn/*");
    EXPECT_EQ(grants[2]->remote->text(), "https://b.vn/*");
    EXPECT_EQ(grants[3]->remote->text(), "https://c.vn/*");
}

TEST(AccessControlTest, ScopesGoToTheCommandOrToTheModule) {
    AccessControl access(catalog());
    CapabilityRule rule = rule_with({"opener:default"});
    // allow-set-title is added with one allow entry and one deny entry, so its grant should carry
    // a command scope.
    ASSERT_TRUE(rule.add_permission("core:window:allow-set-title", {Json{{"max", 10}}}, {Json{{"max", 2}}}).ok());
    ASSERT_TRUE(access.add_rule(rule).ok());

    // allow-default-urls names no command: its scope belongs to the module.
    ASSERT_TRUE(access.global_scopes().contains("opener"));
    // The module-level scope holds one entry whose allow list has 4 items, while the open_url
    // grant itself has no scope_id.
    const auto& opener = access.global_scopes().at("opener");
    ASSERT_EQ(opener.size(), 1u);
    EXPECT_EQ(opener[0].allow.size(), 4u);
    EXPECT_TRUE(access.allowed_commands().contains("plugin:opener|open_url"));
    EXPECT_FALSE(access.allowed_commands().at("plugin:opener|open_url")[0]->scope_id.has_value());

    const auto& title = access.allowed_commands().at("plugin:window|set_title");
    ASSERT_EQ(title.size(), 1u);
    ASSERT_TRUE(title[0]->scope_id.has_value());
    // scope_id indexes command_scopes, and the stored entries come back as the allow and deny
    // values given to add_permission.
    const ScopeEntries& scope = access.command_scopes().at(*title[0]->scope_id);
    EXPECT_EQ(Json(scope.allow).dump(), R"([{"max":10}])");
    EXPECT_EQ(Json(scope.deny).dump(), R"([{"max":2}])");
}

TEST(AccessControlTest, RulesAndPermissionsForOtherSystemsAreSkipped) {
    AccessControl access(catalog());
    CapabilityRule rule = rule_with({"core:window:allow-close"});
    // A rule limited to other systems is accepted but grants nothing; after current_platform is
    // appended, the same rule grants one command.
    rule.platforms = std::vector<TargetPlatform>{TargetPlatform::macos, TargetPlatform::windows};
    ASSERT_TRUE(access.add_rule(rule).ok());
    EXPECT_TRUE(access.allowed_commands().empty());
    rule.platforms->push_back(current_platform());
    ASSERT_TRUE(access.add_rule(rule).ok());
    EXPECT_EQ(access.allowed_commands().size(), 1u);

    // Limiting a permission to another system in the catalogue hides it even from a rule valid
    // everywhere. The copy is changed and moved into its own AccessControl, so the shared
    // catalogue stays unchanged.
    PermissionCatalog restricted = catalog();
    restricted.at("core:window").permissions.at("allow-close").platforms =
        std::vector<TargetPlatform>{TargetPlatform::ios};
    AccessControl other(std::move(restricted));
    ASSERT_TRUE(other.add_rule(rule_with({"core:window:allow-close"})).ok());
    EXPECT_TRUE(other.allowed_commands().empty());
}

TEST(AccessControlTest, DecisionsFollowContextLabelsAndDenials) {
    AccessControl access(catalog());
    ASSERT_TRUE(access.add_rule(rule_with({"core:window:allow-close"}, true, {{"https://hoc.lumivora.vn/*"}},
                                          {"lumivora-*"}))
                    .ok());
    // Empty windows plus webviews {"main"}: hide is granted only by webview label, and only to
    // local pages.
    CapabilityRule by_webview = rule_with({"core:window:allow-hide"}, true, std::nullopt, {});
    by_webview.webviews = {"main"};
    ASSERT_TRUE(access.add_rule(by_webview).ok());

    const PageOrigin local = PageOrigin::local();
    const PageOrigin service = PageOrigin::remote(service_page());
    const PageOrigin other = PageOrigin::remote(UrlParts{"https", "", "", "player.vimeo.com", "", "/v", "", ""});
    struct Case {
        const char* key;
        const char* window;
        const PageOrigin* origin;
        size_t grants;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"plugin:window|close", "lumivora-1", &local, 1},
        {"plugin:window|close", "lumivora-1", &service, 1},
        {"plugin:window|close", "lumivora-1", &other, 0},
        {"plugin:window|close", "main", &local, 0},
        {"plugin:window|hide", "main", &local, 1},
        {"plugin:window|hide", "lumivora-1", &local, 0},
        {"plugin:window|hide", "main", &service, 0},
        {"plugin:window|show", "main", &local, 0},
        {"plugin:window|close ", "lumivora-1", &local, 0},
    };
    for (const auto& c : cases) {
        // The same label is passed as both window and webview, so "main" matches the webview rule.
        // Keys are compared exactly, so the key with a trailing space finds no grant.
        auto decided = access.decide(c.key, c.window, c.window, *c.origin);
        EXPECT_EQ(decided ? decided->size() : 0u, c.grants) << c.key << " in " << c.window;
    }

    // A denial covering the page's context wins over any grant.
    ASSERT_TRUE(access.add_rule(rule_with({"core:window:deny-close"}, false, {{"https://hoc.lumivora.vn/*"}}, {})).ok());
    // The deny rule names no window or webview, yet it still applies to "lumivora-1" on the
    // service page. Local pages keep the grant because the denial is remote-only.
    EXPECT_FALSE(access.decide("plugin:window|close", "lumivora-1", "lumivora-1", service));
    EXPECT_TRUE(access.decide("plugin:window|close", "lumivora-1", "lumivora-1", local));
}

}  // namespace
}  // namespace lumivora
