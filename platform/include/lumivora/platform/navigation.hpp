#pragma once
// What a web view hands its window's hooks besides the address of a
// navigation: the features of a page's request for a new window, and the
// events of a download.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumivora/platform/types.hpp"

namespace lumivora::platform {

// An address the web view is about to use (a navigation, a new window, a
// download), read before any hook is asked. One that parses is the hooks' to
// decide. One that does not never loads: the window shell refuses it, and a
// web address among those goes to the default browser, like any page the
// application does not show.
struct AddressCheck {
    std::optional<Url> url;   // parsed: the hooks decide
    bool to_browser = false;  // refused, and its text handed to the default browser
};
AddressCheck check_address(std::string_view text);

// The toolkit's side of a pop-up request: the web view that asked and the web
// view the toolkit made for the new page, related to the asking one.
struct PopupOpener;

// A page's request for a new window, as the web view reports it.
struct PopupFeatures {
    std::optional<LogicalPosition> position;  // requested top-left corner
    std::optional<LogicalSize> size;          // requested inner size
    // The window built with these features takes its web view from here, so
    // that it shares the opener's website data and web process and the
    // opening page keeps its link to it. Released with the record.
    std::shared_ptr<PopupOpener> opener;
};

// A download is about to start; `destination` is where the window shell
// proposes to save it (the downloads folder, the server's file name).
struct DownloadRequested {
    std::string url;
    std::string destination;
};

// A download ended; `path` is the file written, when there is one.
struct DownloadFinished {
    std::string url;
    std::optional<std::string> path;
    bool success = false;
};

using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

}  // namespace lumivora::platform
