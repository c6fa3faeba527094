#pragma once
// The platform-neutral menu bar the shell hands to the window shell.

#include <string>
#include <vector>

namespace lumivora::platform {

struct MenuBar {
    // Empty: the window shell shows no menu bar.
    bool empty() const { return true; }
};

// The activation of a menu item that carries an id.
struct MenuEvent {
    std::string id;
};

}  // namespace lumivora::platform
