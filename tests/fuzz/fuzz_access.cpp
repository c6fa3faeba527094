// URL patterns, label globs and the access decision for a page's request.
// Input: a first byte (bit 0: the rule also grants the embedded pages), then
// "<URL pattern>\n<window glob>\n<page address>\n<window label>"; or, with
// bit 1 of the first byte, a page's whole bridge message, decided against
// the application's own rule. Properties:
// - a rule is added exactly when its pattern and glob compile;
// - the decision for a remote page is the pattern's match of that page's
//   address and the glob's match of the window label, nothing else;
// - a page's own address, taken as a pattern, matches that page;
// - a glob matches a label exactly as fnmatch(3) does, where both read the
//   glob the same way (printable ASCII, no escapes, no character classes,
//   no class opened with "[^", which glibc negates).

#include <fnmatch.h>

#include <string>

#include "fuzz_support.hpp"
#include "lumivora/access_control.hpp"
#include "lumivora/platform/page_requests.hpp"
#include "lumivora/url.hpp"

using namespace lumivora;
using namespace lumivora::platform;

namespace {

struct Address {
    std::string port;
    UrlParts parts;
};

// As the bridge's request handling splits a page address.
Address address_of(const Url& url) {
    Address a;
    a.port = url.port() ? std::to_string(*url.port()) : std::string();
    a.parts = UrlParts{url.scheme(), url.username(), url.password(), url.host().value_or(""), {},
                       url.path(), url.query().value_or(""), url.fragment().value_or("")};
    a.parts.port = a.port;
    return a;
}

bool plain_glob(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    // glibc's fnmatch also negates a class with '^', which our globs read as
    // a member ('!' negates): such globs are not compared.
    return text.find("[:") == std::string_view::npos && text.find("[=") == std::string_view::npos &&
           text.find("[.") == std::string_view::npos && text.find("[^") == std::string_view::npos;
}

const PermissionCatalog& window_catalog() {
    static const PermissionCatalog catalog = [] {
        // Only what the rules below name: each input copies the catalogue.
        const PermissionCatalog all = build_permission_catalog();
        const PermissionManifest& window = all.at("core:window");
        PermissionManifest few;
        for (const char* name : {"allow-start-dragging", "allow-internal-toggle-maximize", "allow-set-background-color"}) {
            few.permissions.emplace(name, window.permissions.at(name));
        }
        PermissionCatalog one;
        one.emplace("core:window", std::move(few));
        return one;
    }();
    return catalog;
}

// The rule the application adds at start-up, for the service at this address.
const AccessControl& title_bar_access() {
    static const AccessControl access = [] {
        AccessControl a(window_catalog());
        CapabilityRule rule;
        rule.identifier = "title-bar";
        rule.remote_urls = std::vector<std::string>{"https://hoc.lumivora.vn/*"};
        rule.local = true;
        rule.windows = {"*"};
        for (const char* permission : {"core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize",
                                       "core:window:allow-set-background-color"}) {
            if (!rule.add_permission(permission)) std::abort();
        }
        if (!a.add_rule(rule)) std::abort();
        return a;
    }();
    return access;
}

// A bridge message: read, decided, and run against no registered command.
void decide_message(std::string_view message) {
    auto request = parse_page_request(message);
    if (!request) return;
    fuzz::check(!request->window.empty() && !request->cmd.empty() && request->args.is_object(),
                "a request without a window, a command or argument object");
    Admission admission = admit_page_request(title_bar_access(), *request);
    static const PageCommands commands;
    auto ran = commands.run(admission, *request);
    fuzz::check(!ran.ok(), "a command ran that nobody registered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 2) {
        decide_message(fuzz::as_text(data + 1, size - 1));
        return 0;
    }
    const bool local = data[0] & 1;
    auto f = fuzz::fields(fuzz::as_text(data + 1, size - 1), 4);
    const std::string_view pattern_text = f[0], glob_text = f[1], page = f[2], label = f[3];

    auto pattern = UrlPattern::parse(pattern_text);
    auto glob = LabelPattern::parse(glob_text);
    if (pattern) (void)pattern->hostname().describe();

    AccessControl access(window_catalog());
    CapabilityRule rule;
    rule.identifier = "fuzz";
    rule.remote_urls = std::vector<std::string>{std::string(pattern_text)};
    rule.local = local;
    rule.windows = {std::string(glob_text)};
    if (!rule.add_permission("core:window:allow-start-dragging")) fuzz::fail("the permission is refused");
    auto added = access.add_rule(rule);
    fuzz::check(added.ok() == (pattern.ok() && glob.ok()), "a rule is added or refused against its patterns");

    PageRequest request{std::string(label), std::string(page), "plugin:window|start_dragging", Json::object()};
    Admission admission = admit_page_request(access, request);
    auto url = parse_url(page);
    if (url && added && !is_embedded_page(*url)) {
        const Address address = address_of(*url);
        const bool expected = pattern->matches(address.parts) && glob->matches(label);
        fuzz::check(!admission.refusal.has_value() == expected, "the decision disagrees with the patterns",
                    std::string(page));
    }
    if (!url) fuzz::check(admission.refusal.has_value(), "a request from an unreadable address is admitted");

    if (url && url->href().find('\\') == std::string::npos) {
        if (auto own = UrlPattern::parse(url->href())) {
            const Address address = address_of(*url);
            fuzz::check(own->matches(address.parts), "a page's own address, as a pattern, does not match it",
                        url->href());
        }
    }

    if (glob && plain_glob(glob_text) && plain_glob(label)) {
        const std::string g(glob_text), l(label);
        const bool by_fnmatch = ::fnmatch(g.c_str(), l.c_str(), 0) == 0;
        fuzz::check(glob->matches(label) == by_fnmatch, "a glob matches otherwise than fnmatch", g + " ~ " + l);
    }
    return 0;
}
