#pragma once
// What happens to a page's request for a native command, apart from the
// toolkit: reading the bridge's message, deciding it with the access control
// by the address of the document that made it, and handing it to the module
// that runs it, with the answers pages get when any of that fails.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumivora/access_control.hpp"
#include "lumivora/result.hpp"
#include "lumivora/url.hpp"

namespace lumivora::platform {

// One request, as the page bridge relays it from a window's main frame.
struct PageRequest {
    std::string window;  // label of the window (and web view) whose page asked
    std::string page;    // address of the document that asked
    std::string cmd;     // "plugin:window|set_background_color", or a bare name
    Json args;           // always an object
};

// Reads the bridge's message (JSON text). Every field is checked; the error
// says which one is wrong.
Result<PageRequest> parse_page_request(std::string_view message);

// "plugin:<module>|<command>" names a module's command; anything else is a
// bare command name of the application's own module.
struct CommandName {
    std::optional<std::string> module;
    std::string command;
};
CommandName parse_command_name(std::string_view cmd);

// Whether an address is one of the pages the window shell serves itself.
bool is_embedded_page(const Url& url);

// The verdict on a request, reached with the access control locked.
struct Admission {
    CommandName name;
    std::optional<std::string> refusal;  // the text the page's promise rejects with
    AccessControl::Grants grants;        // for the command's scopes
};
Admission admit_page_request(const AccessControl& access, const PageRequest& request);

// What a command receives. The grants are those the decision matched.
struct PageCall {
    const Json& args;
    std::string_view window;
    const AccessControl::Grants& grants;
};
using PageCommand = std::function<Result<Json>(const PageCall&)>;

// The window a window command acts on: always the one whose page asked, for
// that is the window its access was decided for. A `label` argument may
// name that window and no other.
Result<std::string_view> own_window(const PageCall& call);

// The command modules the window shell registers, by module name.
class PageCommands {
public:
    void add(std::string module, std::string command, PageCommand run);

    // Runs an admitted request (after the access control's lock is
    // released); otherwise answers with the refusal, or with "plugin …
    // not found" / "Command … not found" when nothing can run it.
    Result<Json> run(const Admission& admission, const PageRequest& request) const;

private:
    std::map<std::string, std::map<std::string, PageCommand, std::less<>>, std::less<>> modules_;
};

}  // namespace lumivora::platform
