#pragma once
// The window module's commands that pages may be granted: moving the window
// with the pointer, toggling its maximised state, and its background colour.

#include "internals.hpp"
#include "lumivora/platform/page_requests.hpp"

namespace lumivora::platform {

// Adds the module "window" to `commands`. Main thread only, like the
// commands themselves.
void add_window_commands(App& app, PageCommands& commands);

}  // namespace lumivora::platform
