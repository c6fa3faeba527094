#include "shell.hpp"

namespace lumivora::shell {

Result<platform::MenuBar> build_app_menu(App&) { return platform::MenuBar{}; }

void handle_menu_event(App&, const platform::MenuEvent&) {}

}  // namespace lumivora::shell
