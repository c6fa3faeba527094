/*
 * Turns a JSON message from a page into a PageRequest, asks the access-control catalogue whether
 * that page may run the command, and runs admitted commands from a registry keyed by module and
 * command name. The order is parse_page_request, then admit_page_request, then PageCommands::run,
 * which reports the admission's refusal instead of running anything. own_window lets a command
 * check that a "label" argument names the window that sent the request.
 */
#include "lumivora/platform/page_requests.hpp"

#include "lumivora/platform/asset_resolver.hpp"

namespace lumivora::platform {

namespace {

// Commands written as "plugin:MODULE|COMMAND" address a module; any other text is a bare command
// name.
constexpr std::string_view module_prefix = "plugin:";

Error invalid(std::string_view why) { return Error{"invalid page request: " + std::string(why)}; }

}  // namespace

Result<PageRequest> parse_page_request(std::string_view message) {
    // Parsing does not throw: malformed text comes back as a discarded value, which is checked on
    // the next line.
    Json body = Json::parse(message, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded() || !body.is_object()) return invalid("not a JSON object");
    // Returns null when the field is missing or is not a string, so a field of the wrong type
    // reads as absent.
    auto text = [&](const char* field) -> const std::string* {
        auto found = body.find(field);
        return found != body.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* window = text("window");
    const std::string* page = text("page");
    const std::string* cmd = text("cmd");
    if (!window || window->empty()) return invalid("no window label");
    // The page address may be empty here; only the window label and the command must be non-empty.
    if (!page) return invalid("no page address");
    if (!cmd || cmd->empty()) return invalid("no command");

    PageRequest request{*window, *page, *cmd, Json::object()};
    // A missing or null "args" leaves the empty object set above, so commands always receive an
    // object.
    if (auto args = body.find("args"); args != body.end() && !args->is_null()) {
        if (!args->is_object()) return invalid("the arguments are not an object");
        request.args = std::move(*args);
    }
    return request;
}

CommandName parse_command_name(std::string_view cmd) {
    if (cmd.starts_with(module_prefix)) {
        std::string_view rest = cmd.substr(module_prefix.size());
        // Only the first '|' splits the name: "plugin:fs|a|b" gives module "fs" and command "a|b".
        // A "plugin:" name with no '|' stays whole as a bare command.
        if (size_t bar = rest.find('|'); bar != std::string_view::npos) {
            return {std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
        }
    }
    return {std::nullopt, std::string(cmd)};
}

bool is_embedded_page(const Url& url) { return url.scheme() == asset_scheme; }

Admission admit_page_request(const AccessControl& access, const PageRequest& request) {
    Admission admission{parse_command_name(request.cmd), std::nullopt, {}};
    auto refuse = [&] { admission.refusal = "Command " + request.cmd + " not allowed by ACL"; };

    auto url = parse_url(request.page);
    if (!url) {
        // A document without a readable address can match no rule.
        refuse();
        return admission;
    }
    const bool local = is_embedded_page(*url);
    // A bare name from an embedded page goes to the application's own
    // handler unchecked, unless the catalogue has a module for it.
    if (!admission.name.module && local && !access.has_application_module()) return admission;

    // The port is passed as text, empty when the URL has none.
    std::string port = url->port() ? std::to_string(*url->port()) : std::string();
    PageOrigin origin = local ? PageOrigin::local()
                              : PageOrigin::remote(UrlParts{url->scheme(), url->username(), url->password(),
                                                            url->host().value_or(""), port, url->path(),
                                                            url->query().value_or(""), url->fragment().value_or("")});
    // One web view per window: both carry the same label.
    auto grants = access.decide(request.cmd, request.window, request.window, origin);
    // No grants means refusal. The admission still carries the parsed name, so run() can report
    // the refusal message.
    if (!grants) {
        refuse();
    } else {
        admission.grants = std::move(*grants);
    }
    return admission;
}

Result<std::string_view> own_window(const PageCall& call) {
    // A missing or null label means the caller's own window. A label naming any other window is an
    // error and is never treated as a redirect.
    if (auto given = call.args.find("label"); given != call.args.end() && !given->is_null()) {
        if (!given->is_string()) return Error{"invalid args `label`: expected a window label"};
        if (given->get_ref<const std::string&>() != call.window) {
            return Error{"a page may only act on its own window, not on window `" + given->get<std::string>() + "`"};
        }
    }
    return call.window;
}

void PageCommands::add(std::string module, std::string command, PageCommand run) {
    modules_[std::move(module)][std::move(command)] = std::move(run);
}

Result<Json> PageCommands::run(const Admission& admission, const PageRequest& request) const {
    // A refused admission is reported before any lookup, so a refusal takes precedence over "not
    // found".
    if (admission.refusal) return Error{*admission.refusal};
    const CommandName& name = admission.name;
    // The application registers no commands of its own.
    if (!name.module) return Error{"Command " + name.command + " not found"};
    auto module = modules_.find(*name.module);
    if (module == modules_.end()) return Error{"plugin " + *name.module + " not found"};
    auto command = module->second.find(name.command);
    if (command == module->second.end()) return Error{"Command " + name.command + " not found"};
    // The command receives the arguments, the calling window's label and the grants decided at
    // admission.
    return command->second(PageCall{request.args, request.window, admission.grants});
}

}  // namespace lumivora::platform
