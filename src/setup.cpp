#include "shell.hpp"

namespace lumivora::shell {

Result<void> setup_app(App& app) {
    auto window = create_app_window(app, platform::WebviewUrl::app(std::string(start_page)));
    if (!window) return window.error();
    return {};
}

}  // namespace lumivora::shell
