#include <pthread.h>

#include <cstring>
#include <optional>

#include "lumivora/app_context.hpp"
#include "lumivora/embedded_assets.hpp"
#include "lumivora/platform/deep_link.hpp"
#include "lumivora/platform/dialogs.hpp"
#include "lumivora/platform/opener.hpp"
#include "lumivora/platform/single_instance.hpp"
#include "lumivora/platform/updater.hpp"
#include "lumivora/platform/window_state_service.hpp"
#include "shell.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define LUMIVORA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMIVORA_LEAK_CHECK 1
#endif
#endif
#ifdef LUMIVORA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace lumivora::shell {

namespace {

constexpr size_t context_stack_size = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<EmbeddedAssets> assets;
    std::optional<AppContext> context;
};

// The context is assembled on a thread of its own with a generous stack: the
// record is built in one long run of straight-line code.
AppContext build_context_on_own_thread() {
    ContextJob job;
    job.assets.emplace(generated_asset_table());

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread;
    int error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            pthread_setname_np(pthread_self(), "lumivora-config");
            auto* job = static_cast<ContextJob*>(data);
            try {
                job->context.emplace(build_app_context(std::move(*job->assets)));
            } catch (const ContextBuildFailure&) {
                // Already reported on this thread; the entry reports the rest.
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) fatal_stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));

    pthread_join(thread, nullptr);
    if (!job.context) fatal_stop("failed to create the generated application context");
    return std::move(*job.context);
}

}  // namespace

int shell_main() {
    platform::AppBuilder builder;
    builder.menu(build_app_menu);
    builder.on_menu_event(handle_menu_event);
    // Platform services, initialised in this order and offered the exit event
    // in the same order: single-instance guard, deep links, opener, updater,
    // dialogs, window state.
    builder.service(std::make_unique<platform::SingleInstance>(on_second_instance));
    builder.service(std::make_unique<platform::DeepLink>());
    builder.service(std::make_unique<platform::Opener>());
    builder.service(platform::make_updater_service());
    builder.service(std::make_unique<platform::DialogService>());
    builder.service(std::make_unique<platform::WindowStateService>(platform::window_state::state_flag::all));
    builder.setup(setup_app);

    AppContext context = build_context_on_own_thread();

    auto app = builder.build(std::move(context));
    if (!app) fatal_stop("không khởi động được Lumivora: " + app.error().message);

    auto exit_code = (*app)->run();
    if (!exit_code) fatal_stop("Failed to setup app: " + exit_code.error().message);
    std::fflush(stdout);
    // Background tasks (the start-up update check, a dialog waiting for an
    // answer) must not hold the process open or run past the exit handlers.
#ifdef LUMIVORA_LEAK_CHECK
    // _Exit skips the leak check a sanitizer build makes at exit; a leak
    // found here ends the process with the sanitizer's own status.
    __lsan_do_leak_check();
#endif
    std::_Exit(*exit_code);
}

}  // namespace lumivora::shell
