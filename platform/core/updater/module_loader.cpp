#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "lumivora/build_settings.hpp"
#include "lumivora/platform/updater_module.hpp"

#ifndef LUMIVORA_UPDATER_MODULE_INSTALL_DIR
#error "LUMIVORA_UPDATER_MODULE_INSTALL_DIR: the module's install folder relative to the executable's"
#endif

namespace lumivora::platform {

namespace fs = std::filesystem;

std::vector<fs::path> updater_module_paths(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    return {folder / updater_module_file,
            (folder / LUMIVORA_UPDATER_MODULE_INSTALL_DIR / updater_module_file).lexically_normal()};
}

Result<void> check_updater_module_entry(const UpdaterModuleEntry& entry) {
    if (entry.interface != updater_module_interface) {
        return Error{"the updater module has interface " + std::to_string(entry.interface) + ", not " +
                     std::to_string(updater_module_interface)};
    }
    if (!entry.version || std::strcmp(entry.version, build::version) != 0) {
        return Error{"the updater module is of version " + std::string(entry.version ? entry.version : "(none)") +
                     ", not " + build::version};
    }
    if (!entry.open) return Error{"the updater module opens nothing"};
    return {};
}

Result<const UpdaterModuleEntry*> load_updater_module(const std::vector<fs::path>& paths) {
    const fs::path* found = nullptr;
    for (const fs::path& path : paths) {
        std::error_code error;
        if (fs::exists(path, error)) {
            found = &path;
            break;
        }
    }
    if (!found) {
        std::string looked;
        for (const fs::path& path : paths) looked += (looked.empty() ? "" : ", ") + path.string();
        return Error{"the updater module is missing (looked for " + looked + ")"};
    }
    // Every symbol bound now: a library missing underneath fails here, not
    // in the middle of an update. Local, so that nothing else binds to the
    // module's copies of the project's code.
    void* handle = dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return Error{"the updater module " + found->string() + " cannot be loaded: " + (why ? why : "unknown error")};
    }
    using EntryFunction = const UpdaterModuleEntry* (*)();
    auto entry_function = reinterpret_cast<EntryFunction>(dlsym(handle, updater_module_symbol));
    const UpdaterModuleEntry* entry = entry_function ? entry_function() : nullptr;
    if (!entry) {
        dlclose(handle);
        return Error{"the updater module " + found->string() + " has no entry"};
    }
    if (auto fits = check_updater_module_entry(*entry); !fits) {
        dlclose(handle);
        return Error{fits.error().message + " (" + found->string() + ")"};
    }
    // Never closed: the sessions it makes may live as long as the process.
    return entry;
}

Result<std::unique_ptr<UpdateSession>> open_updater_module(UpdaterSetUp set_up) {
    static std::mutex mutex;
    static const UpdaterModuleEntry* loaded = nullptr;
    const UpdaterModuleEntry* entry = nullptr;
    {
        std::lock_guard lock(mutex);
        if (!loaded) {
            auto entry_loaded = load_updater_module(updater_module_paths(set_up.environment.executable));
            if (!entry_loaded) return entry_loaded.error();
            loaded = *entry_loaded;
        }
        entry = loaded;
    }
    return entry->open(std::move(set_up));
}

}  // namespace lumivora::platform
