/*
 * Unit tests that read one AppContext built from the embedded asset table. They cover the package
 * and configuration values, plugin order, bundle settings, the default window icon and asset
 * serving. The context is built once in SetUpTestSuite and deleted in TearDownTestSuite, and the
 * tests only read it.
 */
#include <gtest/gtest.h>

#include "lumivora/app_context.hpp"

namespace lumivora {
namespace {

class AppContextTest : public ::testing::Test {
protected:
    // value() is taken without a check, so every test here depends on build_app_context
    // succeeding.
    static void SetUpTestSuite() { context_ = new AppContext(build_app_context(EmbeddedAssets(generated_asset_table())).value()); }
    static void TearDownTestSuite() { delete context_; }
    static AppContext* context_;
};
AppContext* AppContextTest::context_ = nullptr;

// The updater compares offers with the package's version, the user agent
// and the dialogs show the configuration's: both are the one version, parsed
// whole. What users see of the name, the version and the identifier is
// checked end to end (window titles, the About dialog, the user agent, the
// window-state folder, the socket and the desktop entry); the values below
// reach nothing a user or the service sees.
TEST_F(AppContextTest, PackageVersionIsTheConfiguredOne) {
    // The parsed package version, written back with to_string, must equal the configuration's
    // version string exactly.
    EXPECT_EQ(to_string(context_->package_info.version), context_->config.version);
}

TEST_F(AppContextTest, ValuesNoRunningCodeShows) {
    const auto& config = context_->config;
    // These values reach nothing a user or the service sees. Empty authors and absent optional
    // fields are checked as absent rather than defaulted.
    EXPECT_EQ(context_->package_info.description, "Lumivora cho máy tính");
    EXPECT_EQ(context_->package_info.package_name, "lumivora-desktop");
    EXPECT_EQ(context_->package_info.authors, "");
    EXPECT_FALSE(config.main_binary_name.has_value());
    EXPECT_TRUE(config.app.windows.empty());
    EXPECT_EQ(config.build.frontend_folder, "../dist");
    EXPECT_FALSE(config.app.security.content_security_policy.has_value());
    EXPECT_FALSE(context_->app_icon.has_value());
    EXPECT_FALSE(context_->page_api_scripts.has_value());
}

TEST_F(AppContextTest, PluginSectionHoldsDeepLinkThenUpdater) {
    // Plugin entries keep their order in the configuration, and the updater's members come out in
    // the order endpoints, pubkey, windows.
    const auto& entries = context_->config.plugins.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "deep-link");
    EXPECT_EQ(entries[1].first, "updater");
    EXPECT_EQ(entries[0].second.dump(), R"({"desktop":{"schemes":["lumivora"]}})");

    const Json& updater = entries[1].second;
    std::vector<std::string> members;
    for (auto it = updater.begin(); it != updater.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/downloads/latest.json"));
    EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");

    // Plugins missing from the section make find return nullptr.
    for (const char* absent : {"single-instance", "window-state", "dialog", "opener"}) {
        EXPECT_EQ(context_->config.plugins.find(absent), nullptr) << absent;
    }
}

TEST_F(AppContextTest, BundleSettingsKeepTheirOrder) {
    // Icon paths keep their listed order; the numeric DMG, iOS, RPM and Android settings come
    // through as typed values.
    const auto& bundle = context_->config.bundle;
    EXPECT_EQ(bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(bundle.macos_minimum_system_version, "10.13");
    EXPECT_EQ(bundle.dmg.window_width, 660u);
    EXPECT_EQ(bundle.dmg.window_height, 400u);
    EXPECT_EQ(bundle.dmg.app_position.x, 180);
    EXPECT_EQ(bundle.dmg.applications_link_position.x, 480);
    EXPECT_EQ(bundle.dmg.applications_link_position.y, 170);
    EXPECT_EQ(bundle.ios_minimum_system_version, "15.0");
    EXPECT_EQ(bundle.rpm_release, "1");
    EXPECT_EQ(bundle.android_min_sdk_version, 24u);
}

TEST_F(AppContextTest, DefaultWindowIconIsBorrowed32x32Rgba) {
    const auto& icon = context_->default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 × 32 pixels × 4 RGBA bytes = 4096. Equal data pointers show the context uses
    // generated_window_icon's buffer rather than a copy.
    EXPECT_EQ(icon.rgba.size(), 4096u);
    EXPECT_EQ(icon.rgba.data(), generated_window_icon().rgba.data());
}

TEST_F(AppContextTest, AssetsAreServedFromTheContext) {
    ASSERT_NE(context_->assets, nullptr);
    EXPECT_TRUE(context_->assets->get("/index.html").has_value());
    EXPECT_TRUE(context_->assets->get("/icon.png").has_value());
    // Both listed assets are found, and index.html has no script hashes recorded.
    EXPECT_TRUE(context_->assets->script_hashes("/index.html").empty());
}

}  // namespace
}  // namespace lumivora
