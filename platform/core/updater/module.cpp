// The updater module's entry: lumivora_updater, with libcurl, OpenSSL,
// libsodium and libarchive, loaded by the app on its first update check.

#include <exception>

#include "lumivora/build_settings.hpp"
#include "lumivora/platform/updater_module.hpp"

namespace {

using namespace lumivora;
using namespace lumivora::platform;

// Nothing thrown leaves the module: the caller gets a failed set-up.
Result<std::unique_ptr<UpdateSession>> open_session(UpdaterSetUp set_up) {
    try {
        return open_linked_updater(std::move(set_up));
    } catch (const std::exception& e) {
        return Error{e.what()};
    } catch (...) {
        return Error{"the updater could not be set up"};
    }
}

constexpr UpdaterModuleEntry entry{updater_module_interface, build::version, &open_session};

}  // namespace

extern "C" __attribute__((visibility("default"))) const UpdaterModuleEntry* lumivora_updater_module() {
    return &entry;
}
