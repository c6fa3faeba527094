#include "internals.hpp"

namespace lumivora::platform {

void attach_menu_bar(App&, const std::shared_ptr<WindowState>&) {}

}  // namespace lumivora::platform
