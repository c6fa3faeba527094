#include "internals.hpp"

namespace lumivora::platform {

void attach_navigation(App&, const std::shared_ptr<WindowState>&, const WindowBuilder::Settings&) {}

}  // namespace lumivora::platform
