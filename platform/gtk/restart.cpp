// Restarting into an installed update: the loop ends as on any exit, the
// services get the exit event, and then the executable the process was
// started from is started again with the same arguments.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "internals.hpp"
#include "lumivora/platform/relaunch.hpp"

namespace lumivora::platform {

namespace {

[[noreturn]] void relaunch_now(App& app) {
    const std::filesystem::path executable = relaunch_executable(app.internals().launch_executable);
    std::fflush(stdout);
    std::fflush(stderr);
    // Whether or not it started, this process is done.
    (void)start_detached(executable, launch_arguments());
    std::_Exit(0);
}

}  // namespace

void remember_launch(App& app) {
    if (auto executable = running_executable()) app.internals().launch_executable = std::move(*executable);
}

void relaunch_if_requested(App& app) {
    auto& internals = app.internals();
    bool wanted = false;
    {
        std::lock_guard lock(internals.restart_mutex);
        internals.loop_finished = true;
        wanted = internals.restart_requested;
    }
    if (wanted) relaunch_now(app);
}

void App::restart() {
    {
        std::lock_guard lock(internals_->restart_mutex);
        internals_->restart_requested = true;
        // The loop is over and the services have had the exit event already.
        if (internals_->loop_finished) relaunch_now(*this);
    }
    exit(std::numeric_limits<int>::max());
    if (on_main_thread()) return;
    // The caller never resumes: the process ends once the loop has.
    for (;;) ::pause();
}

}  // namespace lumivora::platform
