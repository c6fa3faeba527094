// Stand-ins for the updater module in its loader's tests: built once
// without an entry and once with an entry of another interface. Loading
// either marks the test process's environment, so that a test can tell
// whether anything of a refused file ran.

#include <cstdlib>

#include "lumivora/platform/updater_module.hpp"

__attribute__((constructor)) static void mark_loaded() { ::setenv("LUMIVORA_TEST_STUB_RAN", "1", 1); }

#ifdef STUB_ENTRY_INTERFACE
namespace {
constexpr lumivora::platform::UpdaterModuleEntry entry{STUB_ENTRY_INTERFACE, "0.0.0", nullptr};
}

extern "C" __attribute__((visibility("default"))) const lumivora::platform::UpdaterModuleEntry*
lumivora_updater_module() {
    return &entry;
}
#else
extern "C" __attribute__((visibility("default"))) int lumivora_not_the_updater() { return 0; }
#endif
