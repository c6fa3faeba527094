#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "lumivora/build_settings.hpp"
#include "lumivora/platform/fd.hpp"
#include "lumivora/platform/updater_module.hpp"

#if !defined(LUMIVORA_INSTALLED_EXECUTABLE) || !defined(LUMIVORA_INSTALLED_UPDATER_MODULE)
#error "LUMIVORA_INSTALLED_EXECUTABLE, LUMIVORA_INSTALLED_UPDATER_MODULE: the install's full paths of both"
#endif

namespace lumivora::platform {

namespace fs = std::filesystem;

std::vector<fs::path> updater_module_paths(const fs::path& executable) {
    // Only the install's own executable looks where the install put the
    // module. Any other copy (an application folder, the build tree) looks
    // beside itself only: a folder next to or above the one an update
    // replaces is not the application's, and whatever lies there would run
    // its constructors on loading, before any check of its entry.
    if (executable.lexically_normal() == fs::path(LUMIVORA_INSTALLED_EXECUTABLE)) {
        return {LUMIVORA_INSTALLED_UPDATER_MODULE};
    }
    return {executable.parent_path() / updater_module_file};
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

namespace {

// Loading runs the file's constructors: only a file that no one but root
// or this user can have written gets that far.
Result<void> check_updater_module_file(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return Error{"is not a regular file"};
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return Error{"belongs to user " + std::to_string(st.st_uid) + ", neither root nor this user"};
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return Error{"may be written by its group or by others"};
    return {};
}

// The module is loaded through its descriptor's name in /proc, so that the
// file checked is the file loaded whatever happens to the path meanwhile.
// The loader knows the object by that name: while it stays loaded, the
// descriptor stays open, or another file opened later under the same
// number would be taken for it.
struct OpenedModule {
    Fd file;
    std::string name;  // /proc/self/fd/N
};

void unload(void* handle, OpenedModule& module) {
    dlclose(handle);
    // A library with unique symbols is never unloaded.
    if (void* still = dlopen(module.name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        (void)module.file.release();
    }
}

}  // namespace

Result<const UpdaterModuleEntry*> load_updater_module(const std::vector<fs::path>& paths) {
    const fs::path* found = nullptr;
    OpenedModule module;
    for (const fs::path& path : paths) {
        // Non-blocking: a pipe put there must not hold the check.
        module.file = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (module.file.valid()) {
            found = &path;
            break;
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            return Error{"the updater module " + path.string() + " cannot be opened: " + std::strerror(errno)};
        }
    }
    if (!found) {
        std::string looked;
        for (const fs::path& path : paths) looked += (looked.empty() ? "" : ", ") + path.string();
        return Error{"the updater module is missing (looked for " + looked + ")"};
    }
    struct stat st {};
    if (::fstat(module.file.get(), &st) != 0) {
        return Error{"the updater module " + found->string() + " cannot be examined: " + std::strerror(errno)};
    }
    if (auto trusted = check_updater_module_file(st); !trusted) {
        return Error{"the updater module " + found->string() + " " + trusted.error().message};
    }
    module.name = "/proc/self/fd/" + std::to_string(module.file.get());
    // Every symbol bound now: a library missing underneath fails here, not
    // in the middle of an update. Local, so that nothing else binds to the
    // module's copies of the project's code.
    void* handle = dlopen(module.name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return Error{"the updater module " + found->string() + " cannot be loaded: " + (why ? why : "unknown error")};
    }
    using EntryFunction = const UpdaterModuleEntry* (*)();
    auto entry_function = reinterpret_cast<EntryFunction>(dlsym(handle, updater_module_symbol));
    const UpdaterModuleEntry* entry = entry_function ? entry_function() : nullptr;
    if (!entry) {
        unload(handle, module);
        return Error{"the updater module " + found->string() + " has no entry"};
    }
    if (auto fits = check_updater_module_entry(*entry); !fits) {
        unload(handle, module);
        return Error{fits.error().message + " (" + found->string() + ")"};
    }
    // Never closed: the sessions it makes may live as long as the process.
    (void)module.file.release();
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
