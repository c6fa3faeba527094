#include "lumivora/platform/deep_link.hpp"
#include "shell.hpp"
#include "update.hpp"

namespace lumivora::shell {

Result<void> setup_app(App& app) {
    // The pages' one grant, in place before the first window exists.
    add_title_bar_capability(app);

    // Links of later launches reach the listener; this launch's are read once.
    auto* deep_links = app.service<platform::DeepLink>();
    if (!deep_links) fatal_stop("the deep-link service is not registered");
    app.listen(std::string(platform::deep_link_new_url_event),
               [&app](const platform::Event& event) { handle_deep_link_event(app, event); });
    std::optional<Url> sign_in;
    if (auto launch = deep_links->get_current(); launch && !launch->empty()) {
        sign_in = login_url_from_deep_link(*launch);
    }

    auto window = create_app_window(app, sign_in ? platform::WebviewUrl::external(std::move(*sign_in))
                                                 : platform::WebviewUrl::app(std::string(start_page)));
    if (!window) return window.error();

    // Nothing waits for the check; it runs to its end on its own.
    start_startup_update_check(app);
    return {};
}

}  // namespace lumivora::shell
