#pragma once
// The scripts the shell injects into every page.

#include <string>
#include <string_view>

#include "service_base.hpp"

namespace lumivora::shell {

// `text` as a script's string literal: the one quoting rule for every text
// placed into a script.
std::string script_string_literal(std::string_view text);
// Publishes the service's address, as configured, to the page.
std::string base_url_script(const ServiceBase& service);
std::string desktop_marker_script(const ServiceBase& service);
std::string title_bar_colour_script();
// "linux" on this build: the service must not think a Ctrl-shortcut window
// runs on a Mac.
std::string_view os_word();

}  // namespace lumivora::shell
