/*
 * Builds the application's fixed context: a hard-coded configuration with bundle settings and
 * deep-link and updater plugin settings, the embedded assets, the window icon, package information
 * parsed from the build version, and an access control that holds the permission catalogue but no
 * rules.
 */
#include "lumivora/app_context.hpp"

#include "lumivora/build_settings.hpp"

namespace lumivora {

// Linear scan returning the first entry with that name, or nullptr when there is none; the pointer
// refers into entries_.
const Json* PluginSettings::find(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        if (key == name) return &value;
    }
    return nullptr;
}

namespace {

AppConfig build_config() {
    AppConfig config;
    config.product_name = "Lumivora";
    config.version = build::version;
    config.identifier = "vn.lumivora.desktop";
    config.build.frontend_folder = "../dist";

    config.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
    config.bundle.macos_minimum_system_version = "10.13";
    config.bundle.dmg = DmgLayout{660, 400, {180, 170}, {480, 170}};
    config.bundle.ios_minimum_system_version = "15.0";
    config.bundle.rpm_release = "1";
    config.bundle.android_min_sdk_version = 24;

    // Gives the deep-link plugin {"desktop": {"schemes": ["lumivora"]}}.
    Json schemes = Json::array({"lumivora"});
    Json desktop = Json::object();
    desktop["schemes"] = std::move(schemes);
    Json deep_link = Json::object();
    deep_link["desktop"] = std::move(desktop);
    config.plugins.insert("deep-link", std::move(deep_link));

    Json windows = Json::object();
    windows["installMode"] = "passive";
    Json updater = Json::object();
    // The updater settings come from build constants: one endpoint and the public key, plus a
    // passive install mode under "windows".
    updater["endpoints"] = Json::array({build::update_endpoint});
    updater["pubkey"] = build::update_pubkey;
    updater["windows"] = std::move(windows);
    config.plugins.insert("updater", std::move(updater));
    return config;
}

}  // namespace

Result<AppContext> build_app_context(EmbeddedAssets assets) {
    AppConfig config = build_config();
    // The assets are copied onto the heap, so the context owns its own copy.
    auto boxed = std::make_unique<EmbeddedAssets>(assets);

    IconPixels pixels = generated_window_icon();
    WindowIcon icon{pixels.rgba, pixels.width, pixels.height};

    // A build version that does not parse fails the whole context, carrying the parser's message.
    auto version = parse_version(build::version);
    if (!version) return Error{"invalid package version: " + version.error().message};
    PackageInfo package{"Lumivora", std::move(version.value()), "", "Lumivora cho máy tính", "lumivora-desktop"};

    // The catalogue of every permission, and no grant: rules come at run time.
    AccessControl access_control(build_permission_catalog());

    return AppContext{std::move(config), std::move(boxed), icon, std::nullopt,
                      std::move(package), std::move(access_control), std::nullopt};
}

}  // namespace lumivora
