#include "internals.hpp"

namespace lumivora::platform {

void attach_page_bridge(App&, const std::shared_ptr<WindowState>&) {}

}  // namespace lumivora::platform
