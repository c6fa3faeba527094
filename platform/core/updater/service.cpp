// The "updater" platform service. It holds the settings and the install
// gate; the updater itself, and the libraries under it, come from the
// opener (the updater module in the app) only when a flow gets that far.

#include "lumivora/platform/app.hpp"
#include "lumivora/platform/relaunch.hpp"
#include "lumivora/platform/updater.hpp"
#include "lumivora/platform/updater_module.hpp"

namespace lumivora::platform {

UpdaterService::UpdaterService(SystemProxyLookup system_proxy, UpdaterOpener open)
    : system_proxy_(std::move(system_proxy)), open_(open ? std::move(open) : UpdaterOpener(open_updater_module)) {}

Result<void> UpdaterService::initialise(App& app, const Json* settings) {
    auto read = read_updater_settings(settings);
    if (!read) return read.error();
    settings_ = std::move(*read);
    running_version_ = app.package_info().version;
    product_name_ = app.config().product_name;
    return {};
}

void UpdaterService::on_exit(App&) {
    std::lock_guard lock(gate_->mutex);
    gate_->closing = true;
}

Result<UpdaterSetUp> UpdaterService::prepare() const {
    if (!settings_) return Error{"the updater service has not been initialised"};
    auto executable = running_executable();
    if (!executable) return executable.error();
    // Updater::set_up's own refusals, checked here too so that a copy that
    // can never update itself loads nothing.
    if (settings_->endpoints.empty()) return Error{"the updater has no endpoint"};
    auto folder = install_folder_for(*executable, product_name_);
    if (!folder) return folder.error();
    UpdaterSetUp set_up{.settings = *settings_, .environment = {}};
    set_up.environment.executable = std::move(*executable);
    set_up.environment.running_version = running_version_;
    set_up.environment.product_name = product_name_;
    set_up.environment.system_proxy = system_proxy_;
    set_up.environment.gate = gate_;
    return set_up;
}

Result<std::unique_ptr<UpdateSession>> UpdaterService::open(UpdaterSetUp set_up) const {
    return open_(std::move(set_up));
}

}  // namespace lumivora::platform
