/*
 * Checks that title_bar_capability builds a rule granting three window permissions to local pages
 * and to pages under the service's address. It also checks that AccessControl, loaded with the
 * permission catalog, resolves that rule into command grants and nothing more.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capability.hpp"

namespace lumivora::shell {
namespace {

TEST(TitleBarCapabilityTest, RuleValues) {
    auto rule = title_bar_capability("https://hoc.lumivora.vn");
    ASSERT_TRUE(rule.ok());
    EXPECT_EQ(rule->identifier, "lumivora-thanh-tieu-de");
    EXPECT_EQ(rule->description, "");
    EXPECT_EQ(rule->remote_urls, std::vector<std::string>{"https://hoc.lumivora.vn/*"});
    EXPECT_TRUE(rule->local);
    EXPECT_EQ(rule->windows, std::vector<std::string>{"*"});
    EXPECT_TRUE(rule->webviews.empty());
    EXPECT_FALSE(rule->platforms.has_value());
    // The permission identifiers are collected in rule order, and each entry must carry no allow
    // or deny scope.
    std::vector<std::string> permissions;
    for (const auto& entry : rule->permissions) {
        permissions.push_back(entry.identifier);
        EXPECT_TRUE(entry.scope_allow.empty() && entry.scope_deny.empty());
    }
    EXPECT_EQ(permissions, (std::vector<std::string>{"core:window:allow-start-dragging",
                                                     "core:window:allow-internal-toggle-maximize",
                                                     "core:window:allow-set-background-color"}));
}

TEST(TitleBarCapabilityTest, TrailingSlashesGiveTheSamePattern) {
    for (const char* base : {"https://hoc.lumivora.vn", "https://hoc.lumivora.vn/", "https://hoc.lumivora.vn///"}) {
        EXPECT_EQ(title_bar_remote_pattern(base), "https://hoc.lumivora.vn/*") << base;
    }
    // A host given with a port keeps the port in the pattern.
    EXPECT_EQ(title_bar_remote_pattern("http://127.0.0.1:38471/"), "http://127.0.0.1:38471/*");
}

// Six grants come from three commands times two grants each: one for local pages and one for the
// remote pattern.
TEST(TitleBarCapabilityTest, ResolvesToSixGrantsAndNothingElse) {
    AccessControl access(build_permission_catalog());
    // The doubled trailing slash shows that normalisation also holds once the rule is fed through
    // AccessControl.
    auto rule = title_bar_capability("https://hoc.lumivora.vn//");
    ASSERT_TRUE(rule.ok());
    ASSERT_TRUE(access.add_rule(*rule).ok());

    std::vector<std::string> keys;
    for (const auto& [key, grants] : access.allowed_commands()) {
        keys.push_back(key);
        SCOPED_TRACE(key);
        ASSERT_EQ(grants.size(), 2u);
        // The local grant comes first and the remote grant second for every command.
        EXPECT_TRUE(grants[0]->is_local());
        ASSERT_FALSE(grants[1]->is_local());
        EXPECT_EQ(grants[1]->remote->text(), "https://hoc.lumivora.vn/*");
        for (const auto& grant : grants) {
            ASSERT_EQ(grant->windows.size(), 1u);
            EXPECT_EQ(grant->windows[0].text(), "*");
            EXPECT_TRUE(grant->webviews.empty());
            EXPECT_FALSE(grant->scope_id.has_value());
        }
    }
    // The expected command keys are in alphabetical order, not in the order the permissions were
    // listed in the rule.
    EXPECT_EQ(keys, (std::vector<std::string>{"plugin:window|internal_toggle_maximize",
                                              "plugin:window|set_background_color", "plugin:window|start_dragging"}));
    // With no deny lists and no scopes on the permissions, the denied and scope tables stay empty.
    EXPECT_TRUE(access.denied_commands().empty());
    EXPECT_TRUE(access.command_scopes().empty());
    EXPECT_TRUE(access.global_scopes().empty());
}

}  // namespace
}  // namespace lumivora::shell
