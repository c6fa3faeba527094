#include "setup.hpp"

#include "capability.hpp"
#include "deep_link.hpp"
#include "fatal.hpp"
#include "lumivora/platform/deep_link.hpp"
#include "update.hpp"
#include "windows.hpp"

namespace lumivora::shell {

Result<void> setup_app(App& app, std::string_view service_text, const Result<ServiceBase>& service) {
    // The pages' one grant, in place before the first window exists.
    add_title_bar_capability(app, service_text);

    // Checked where the first window would first need it: a wrong address
    // can also break the update endpoint (derived from it) and the rule
    // above, and those report first.
    if (!service) fatal_stop(service.error().message);

    // Links of later launches reach the listener; this launch's are read once.
    auto* deep_links = app.service<platform::DeepLink>();
    if (!deep_links) fatal_stop("the deep-link service is not registered");
    app.listen(std::string(platform::deep_link_new_url_event), [&app, &service](const platform::Event& event) {
        handle_deep_link_event(app, *service, event);
    });
    std::optional<Url> sign_in;
    if (auto launch = deep_links->get_current(); launch && !launch->empty()) {
        sign_in = login_url_from_deep_link(*launch, *service);
    }

    auto window = create_app_window(app, *service,
                                    sign_in ? platform::WebviewUrl::external(std::move(*sign_in))
                                            : platform::WebviewUrl::app(std::string(start_page)));
    if (!window) return window.error();

    // Nothing waits for the check; it runs to its end on its own.
    start_startup_update_check(app);
    return {};
}

}  // namespace lumivora::shell
