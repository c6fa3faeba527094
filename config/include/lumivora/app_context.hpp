#pragma once
// Everything the application knows before it runs, assembled once at start-up
// from constants compiled into the program. Nothing here is read from disk,
// the environment or the network.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumivora/access_control.hpp"
#include "lumivora/asset_provider.hpp"
#include "lumivora/embedded_assets.hpp"
#include "lumivora/semver.hpp"

namespace lumivora {

using Json = nlohmann::ordered_json;  // keeps members in insertion order

struct WindowIcon {
    std::span<const uint8_t> rgba;  // borrowed from constant data
    uint32_t width = 0;
    uint32_t height = 0;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

struct SecuritySettings {
    std::optional<std::string> content_security_policy;
    std::vector<std::string> capabilities;  // rules listed in the configuration
    bool isolation_page = false;
};

struct AppSection {
    std::vector<Json> windows;  // declared windows; every window is made in code
    SecuritySettings security;
    bool global_page_api = false;
};

struct BuildSection {
    std::string frontend_folder;
    std::optional<std::string> dev_url;
    std::optional<std::string> before_dev_command;
    std::optional<std::string> before_build_command;
    std::optional<std::string> before_bundle_command;
};

struct DmgLayout {
    struct Point { int x, y; };
    uint32_t window_width = 0, window_height = 0;
    Point app_position{}, applications_link_position{};
};

struct BundleSettings {
    std::vector<std::string> icon;
    std::string macos_minimum_system_version;
    DmgLayout dmg;
    std::string ios_minimum_system_version;
    std::string rpm_release;
    uint32_t android_min_sdk_version = 0;
};

// Settings of the platform services by service name, in insertion order.
class PluginSettings {
public:
    void insert(std::string name, Json settings) { entries_.emplace_back(std::move(name), std::move(settings)); }
    const Json* find(std::string_view name) const;
    const std::vector<std::pair<std::string, Json>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, Json>> entries_;
};

struct AppConfig {
    std::optional<std::string> schema;
    std::string product_name;
    std::optional<std::string> main_binary_name;
    std::string version;
    std::string identifier;
    AppSection app;
    BuildSection build;
    BundleSettings bundle;
    PluginSettings plugins;
};

struct AppContext {
    AppConfig config;
    std::unique_ptr<AssetProvider> assets;
    WindowIcon default_window_icon;
    std::optional<std::vector<uint8_t>> app_icon;
    PackageInfo package_info;
    AccessControl access_control;
    std::optional<std::vector<std::string>> page_api_scripts;
};

// Assembles the record; `assets` moves into a box the context owns. Fails
// when the package version is not a semantic version.
Result<AppContext> build_app_context(EmbeddedAssets assets);

}  // namespace lumivora
