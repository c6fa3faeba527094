/*
 * Tests the path a page's message takes through the bridge. parse_page_request turns the JSON text
 * into a PageRequest, and parse_command_name splits "plugin:module|command". admit_page_request
 * checks the page and command against the application's access tables, and PageCommands::run
 * dispatches an admitted request to a registered handler. Harness stands in for the bridge: it
 * registers recording handlers for three window commands, so each case checks both the answer and
 * whether a handler ran. own_window is tested on its own for the rule that a window command may
 * only name the calling window.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumivora/platform/asset_resolver.hpp"
#include "lumivora/platform/page_requests.hpp"
#include "capability.hpp"

namespace lumivora::platform {
namespace {

// The service origin given to the title-bar rule. The cases below expect only this exact scheme,
// host and default port to be granted remotely.
constexpr const char* service = "https://hoc.lumivora.vn";

// The application's tables: the catalogue and the title-bar rule for the
// service above.
AccessControl app_tables() {
    // Built on the full permission catalogue, so the rule's permission names resolve against every
    // module.
    AccessControl access(build_permission_catalog());
    auto rule = shell::title_bar_capability(service);
    // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. A failure is
    // reported and the tables are still returned.
    EXPECT_TRUE(rule.ok());
    EXPECT_TRUE(access.add_rule(*rule).ok());
    return access;
}

// The window defaults to "main", and the arguments default to an empty object, which is what
// parse_page_request yields for a message without "args".
PageRequest request(std::string cmd, std::string page, std::string window = "main") {
    return PageRequest{std::move(window), std::move(page), std::move(cmd), Json::object()};
}

// Runs a request the way the bridge does; the window module here records
// what reached it instead of touching a window.
struct Harness {
    // Every Harness gets its own freshly built tables, so a test may add rules to access without
    // affecting other cases.
    AccessControl access = app_tables();
    PageCommands commands;
    std::vector<std::string> ran;

    // Registers handlers for the three commands the title-bar rule grants. Any other admitted
    // command finds no handler, so its error comes from run and not from the access check.
    Harness() {
        for (const char* command : {"start_dragging", "internal_toggle_maximize", "set_background_color"}) {
            // The handler captures this, so a Harness must stay where it was built; a copy's
            // handlers would still append to the original's ran.
            commands.add("window", command, [this, command](const PageCall& call) -> Result<Json> {
                // Records, for example, "start_dragging in main with {}", so a test can see which
                // command ran, in which window and with what arguments.
                ran.push_back(std::string(command) + " in " + std::string(call.window) + " with " + call.args.dump());
                return Json(nullptr);
            });
        }
    }

    // Admission is decided first and passed to run together with the request. The ran counts below
    // check that a refused request never reaches a handler.
    Result<Json> send(const PageRequest& r) { return commands.run(admit_page_request(access, r), r); }
};

// Folds a result into one string, "ok " plus the dumped JSON or else the error message, so one
// EXPECT_EQ covers both outcomes. A handler returning Json(nullptr) gives "ok null".
std::string outcome(const Result<Json>& result) { return result ? "ok " + result->dump() : result.error().message; }

TEST(PageRequestTest, ParsesTheBridgeMessage) {
    auto parsed = parse_page_request(
        R"({"window":"main","page":"https://hoc.lumivora.vn/workspace","cmd":"plugin:window|set_background_color","args":{"value":[1,2,3,255]}})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->window, "main");
    EXPECT_EQ(parsed->page, "https://hoc.lumivora.vn/workspace");
    EXPECT_EQ(parsed->cmd, "plugin:window|set_background_color");
    EXPECT_EQ(parsed->args.dump(), R"({"value":[1,2,3,255]})");

    // A missing "args" becomes an empty object rather than an error.
    auto without_args = parse_page_request(R"({"window":"main","page":"x","cmd":"c"})");
    ASSERT_TRUE(without_args.ok());
    EXPECT_EQ(without_args->args.dump(), "{}");

    // Each malformed message is paired with the reason that follows the common prefix "invalid
    // page request: ". A missing, empty or non-string window all count as no label, and "args",
    // when present, must be an object.
    const std::vector<std::pair<const char*, const char*>> invalid = {
        {"not json", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"({"page":"x","cmd":"c"})", "no window label"},
        {R"({"window":"","page":"x","cmd":"c"})", "no window label"},
        {R"({"window":7,"page":"x","cmd":"c"})", "no window label"},
        {R"({"window":"main","cmd":"c"})", "no page address"},
        {R"({"window":"main","page":"x","cmd":""})", "no command"},
        {R"({"window":"main","page":"x","cmd":"c","args":[1]})", "the arguments are not an object"},
        {R"({"window":"main","page":"x","cmd":"c","args":"a"})", "the arguments are not an object"},
    };
    for (const auto& [message, why] : invalid) {
        auto result = parse_page_request(message);
        ASSERT_FALSE(result.ok()) << message;
        EXPECT_EQ(result.error().message, std::string("invalid page request: ") + why) << message;
    }
}

TEST(PageRequestTest, CommandNames) {
    struct Case {
        const char* cmd;
        std::optional<std::string> module;
        const char* command;
    };
    // Only text after "plugin:" up to the first '|' is the module, and the rest, later bars
    // included, is the command. Without a bar, or without the prefix, there is no module and the
    // whole text is the command.
    const std::vector<Case> cases = {
        {"plugin:window|close", "window", "close"},
        {"plugin:window-state|filename", "window-state", "filename"},
        {"plugin:a|b|c", "a", "b|c"},
        {"plugin:window", std::nullopt, "plugin:window"},
        {"greet", std::nullopt, "greet"},
    };
    for (const auto& c : cases) {
        CommandName name = parse_command_name(c.cmd);
        EXPECT_EQ(name.module, c.module) << c.cmd;
        EXPECT_EQ(name.command, c.command) << c.cmd;
    }
}

TEST(PageRequestTest, PagesRunExactlyTheThreeGrantedCommands) {
    // The address of the shell's own start page, which the tables admit as a local page.
    const std::string start_page = asset_url("index.html");
    struct Case {
        std::string cmd;
        std::string page;
        std::string answer;
    };
    // Five cases are granted: dragging and the maximize toggle from the start page, and background
    // colour and dragging from service pages with any path or query. Commands of other modules are
    // refused whatever the page.
    const std::vector<Case> cases = {
        {"plugin:window|start_dragging", start_page, "ok null"},
        {"plugin:window|internal_toggle_maximize", start_page, "ok null"},
        {"plugin:window|set_background_color", "https://hoc.lumivora.vn/workspace", "ok null"},
        {"plugin:window|set_background_color", "https://hoc.lumivora.vn/dang-nhap-app/nhan?ve=abc-1", "ok null"},
        {"plugin:window|start_dragging", "https://hoc.lumivora.vn/", "ok null"},
        {"plugin:window|close", "https://hoc.lumivora.vn/workspace",
         "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|close", start_page, "Command plugin:window|close not allowed by ACL"},
        {"plugin:opener|open_url", "https://hoc.lumivora.vn/workspace",
         "Command plugin:opener|open_url not allowed by ACL"},
        {"plugin:dialog|message", start_page, "Command plugin:dialog|message not allowed by ACL"},
        {"plugin:updater|check", start_page, "Command plugin:updater|check not allowed by ACL"},
        {"plugin:deep-link|get_current", "https://hoc.lumivora.vn/", "Command plugin:deep-link|get_current not allowed by ACL"},
        {"plugin:window-state|filename", start_page, "Command plugin:window-state|filename not allowed by ACL"},
        // Every other origin is refused, the granted commands included.
        {"plugin:window|set_background_color", "https://player.vimeo.com/video/1",
         "Command plugin:window|set_background_color not allowed by ACL"},
        {"plugin:window|start_dragging", "https://hoc.lumivora.vn:8443/",
         "Command plugin:window|start_dragging not allowed by ACL"},
        {"plugin:window|start_dragging", "http://hoc.lumivora.vn/",
         "Command plugin:window|start_dragging not allowed by ACL"},
        {"plugin:window|set_background_color", "data:text/html,<p>x",
         "Command plugin:window|set_background_color not allowed by ACL"},
        {"plugin:window|set_background_color", "about:blank",
         "Command plugin:window|set_background_color not allowed by ACL"},
        {"plugin:window|set_background_color", "not an address",
         "Command plugin:window|set_background_color not allowed by ACL"},
        // The shell's host name over the web is not one of its own pages.
        {"plugin:window|start_dragging", "http://lumivora.localhost/index.html",
         "Command plugin:window|start_dragging not allowed by ACL"},
        // Bare names: the application's handler knows none; only embedded
        // pages reach it unchecked.
        {"greet", start_page, "Command greet not found"},
        {"greet", "https://hoc.lumivora.vn/workspace", "Command greet not allowed by ACL"},
    };
    for (const auto& c : cases) {
        // A fresh Harness per case, so ran holds only this case's call.
        Harness harness;
        EXPECT_EQ(outcome(harness.send(request(c.cmd, c.page))), c.answer) << c.cmd << " from " << c.page;
        // A handler runs exactly once for a granted command and never for a refusal or a missing
        // command.
        EXPECT_EQ(harness.ran.size(), c.answer == "ok null" ? 1u : 0u) << c.cmd << " from " << c.page;
    }
}

// The tables can grant commands that no handler serves. An unregistered module answers "plugin app
// not found", and a registered module lacking the command answers "Command close not found";
// neither reaches a handler.
TEST(PageRequestTest, GrantedCommandsTheShellCannotRun) {
    Harness harness;
    CapabilityRule rule;
    rule.local = true;
    // A local rule for every window, so both grants apply to the start page in "main".
    rule.windows = {"*"};
    ASSERT_TRUE(rule.add_permission("core:app:allow-version").ok());
    ASSERT_TRUE(rule.add_permission("core:window:allow-close").ok());
    ASSERT_TRUE(harness.access.add_rule(rule).ok());
    const std::string start_page = asset_url("index.html");
    EXPECT_EQ(outcome(harness.send(request("plugin:app|version", start_page))), "plugin app not found");
    EXPECT_EQ(outcome(harness.send(request("plugin:window|close", start_page))), "Command close not found");
    EXPECT_TRUE(harness.ran.empty());
}

// A handler receives the request's arguments, the calling window's label and the grants that
// admitted the call.
TEST(PageRequestTest, CommandsGetTheirArgumentsTheCallerAndTheMatchingGrant) {
    AccessControl access = app_tables();
    PageCommands commands;
    size_t grants_seen = 0;
    std::string seen;
    commands.add("window", "set_background_color", [&](const PageCall& call) -> Result<Json> {
        grants_seen = call.grants.size();
        seen = std::string(call.window) + " " + call.args.dump();
        return Json{{"done", true}};
    });
    // A numbered window, so the label the handler sees is shown to come from the request and not
    // from the "main" default.
    PageRequest r = request("plugin:window|set_background_color", "https://hoc.lumivora.vn/workspace", "lumivora-3");
    r.args = Json{{"label", "lumivora-3"}, {"value", {20, 24, 28, 255}}};
    Admission admission = admit_page_request(access, r);
    EXPECT_FALSE(admission.refusal);
    EXPECT_EQ(admission.grants.size(), 1u);  // the remote grant, not the local one
    EXPECT_EQ(outcome(commands.run(admission, r)), R"(ok {"done":true})");
    EXPECT_EQ(grants_seen, 1u);
    // The arguments reach the handler unchanged, label included.
    EXPECT_EQ(seen, R"(lumivora-3 {"label":"lumivora-3","value":[20,24,28,255]})");
}

// A missing or null label means the caller's window, and a label equal to the caller's is
// accepted. Any other string, including an empty or differently cased one, is refused; a
// non-string label is an argument error.
TEST(PageRequestTest, WindowCommandsActOnTheAskingWindowOnly) {
    // Empty grants are enough here, since only the arguments and the calling window are varied.
    const AccessControl::Grants grants;
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), "lumivora-2"},
        {Json{{"label", nullptr}}, "lumivora-2"},
        {Json{{"label", "lumivora-2"}, {"value", {1, 2, 3}}}, "lumivora-2"},
        {Json{{"label", "main"}}, "a page may only act on its own window, not on window `main`"},
        {Json{{"label", "lumivora-20"}}, "a page may only act on its own window, not on window `lumivora-20`"},
        {Json{{"label", ""}}, "a page may only act on its own window, not on window ``"},
        {Json{{"label", "LUMIVORA-2"}}, "a page may only act on its own window, not on window `LUMIVORA-2`"},
        {Json{{"label", 2}}, "invalid args `label`: expected a window label"},
        {Json{{"label", Json::array({"lumivora-2"})}}, "invalid args `label`: expected a window label"},
    };
    for (const auto& [args, expected] : cases) {
        // The caller is always "lumivora-2", so "lumivora-20" shows that the comparison is exact,
        // not by prefix.
        auto window = own_window(PageCall{args, "lumivora-2", grants});
        EXPECT_EQ(window ? std::string(*window) : window.error().message, expected) << args.dump();
    }
}

}  // namespace
}  // namespace lumivora::platform
