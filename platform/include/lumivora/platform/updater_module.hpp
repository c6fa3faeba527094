#pragma once
// The updater module: lumivora_updater with libcurl, OpenSSL, libsodium and
// libarchive behind it, built as a shared object that the app loads on its
// first update check instead of at every start. It lies beside the
// executable (the application folder, the build tree), or, for the
// install's executable (CMAKE_INSTALL_FULL_BINDIR/lumivora) only, in the
// install's library folder (CMAKE_INSTALL_FULL_LIBDIR/lumivora).
// Toolkit-free.

#include <filesystem>
#include <string>
#include <vector>

#include "lumivora/platform/updater.hpp"
#include "lumivora/result.hpp"

namespace lumivora::platform {

// Raised whenever UpdaterSetUp, UpdateSession or the types they carry change
// shape: a module of another interface is refused before it is called.
inline constexpr int updater_module_interface = 1;

// What the module hands out. The first two fields keep their places in
// every version, so that any module can be checked before it is called.
struct UpdaterModuleEntry {
    int interface;
    const char* version;  // the app version it was built with
    Result<std::unique_ptr<UpdateSession>> (*open)(UpdaterSetUp set_up);
};

// The module's one exported symbol: `const UpdaterModuleEntry* NAME()`.
inline constexpr const char* updater_module_symbol = "lumivora_updater_module";
inline constexpr const char* updater_module_file = "liblumivora-updater.so";

// Where the module is looked for, for the executable at `executable`: the
// install's library folder (its full path fixed at build time) when that
// is the install's executable, else beside it; never anywhere else.
std::vector<std::filesystem::path> updater_module_paths(const std::filesystem::path& executable);

// Whether an entry fits this program: same interface, same version (a
// module from another version, such as one an update put in place while
// this copy was running, is never called).
Result<void> check_updater_module_entry(const UpdaterModuleEntry& entry);

// Loads the module from the first of `paths` that exists and returns its
// entry; the module stays loaded for the rest of the run. The file is
// opened once and that descriptor is what is checked and loaded: it must
// be a regular file of root's or of this user's that neither its group nor
// others may write. Fails, with a message naming the file, when none
// exists, when it fails those checks (before anything of it runs), when it
// cannot be loaded (not a library, or a library it needs is missing) or
// when its entry is absent or does not fit.
Result<const UpdaterModuleEntry*> load_updater_module(const std::vector<std::filesystem::path>& paths);

// The default opener of UpdaterService: loads the module on first use (once
// loaded, later calls reuse it; a failed load is tried again next time)
// from beside the executable recorded in `set_up`, then opens a session.
Result<std::unique_ptr<UpdateSession>> open_updater_module(UpdaterSetUp set_up);

}  // namespace lumivora::platform
