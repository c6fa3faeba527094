#include "shell_main.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

#include "deep_link.hpp"
#include "fatal.hpp"
#include "lumivora/build_settings.hpp"
#include "lumivora/embedded_assets.hpp"
#include "lumivora/platform/deep_link.hpp"
#include "lumivora/platform/dialogs.hpp"
#include "lumivora/platform/opener.hpp"
#include "lumivora/platform/single_instance.hpp"
#include "lumivora/platform/updater.hpp"
#include "lumivora/platform/window_state_service.hpp"
#include "menu.hpp"
#include "service_base.hpp"
#include "setup.hpp"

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
    const std::function<Result<AppContext>()>* build;
    std::optional<Result<AppContext>> result;
};

}  // namespace

Result<AppContext> build_on_context_thread(const std::function<Result<AppContext>()>& build) {
    ContextJob job{&build, std::nullopt};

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
                job->result.emplace((*job->build)());
            } catch (const std::exception& e) {
                job->result.emplace(Error{e.what()});
            } catch (...) {
                job->result.emplace(Error{"the configuration could not be built"});
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) fatal_stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));

    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

int shell_main() {
    // Fixed when the program was built: read once, here, and handed to every
    // hook that needs it; it lives as long as the process.
    static const Result<ServiceBase> service = read_service_base(build::service_base_url);

    platform::AppBuilder builder;
    builder.menu(build_app_menu);
    builder.on_menu_event([](platform::App& app, const platform::MenuEvent& event) {
        // Menu events come from windows, and the first window is made only
        // once setup_app has found the address good.
        if (service) handle_menu_event(app, *service, event);
    });
    // Platform services, initialised in this order and offered the exit event
    // in the same order: single-instance guard, deep links, opener, updater,
    // dialogs, window state.
    builder.service(std::make_unique<platform::SingleInstance>(on_second_instance));
    builder.service(std::make_unique<platform::DeepLink>());
    builder.service(std::make_unique<platform::Opener>());
    builder.service(platform::make_updater_service());
    builder.service(std::make_unique<platform::DialogService>());
    builder.service(std::make_unique<platform::WindowStateService>(platform::window_state::state_flag::all));
    builder.setup([](platform::App& app) { return setup_app(app, build::service_base_url, service); });

    // The record is built in one long run of straight-line code, on a thread
    // with a generous stack.
    EmbeddedAssets assets(generated_asset_table());
    auto context = build_on_context_thread([&assets] { return build_app_context(std::move(assets)); });
    if (!context) fatal_stop(context.error(), "failed to create the generated application context");

    auto app = builder.build(std::move(*context));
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
