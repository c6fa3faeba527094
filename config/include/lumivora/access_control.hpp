#pragma once
// The access authority that decides which native commands a page may call.
// The application builds no grant in: the tables start empty, so as long as
// nothing adds a rule, every request a page could make is refused. A rule
// added at run time is resolved against the permission catalogue at once, so
// that deciding a request costs only lookups and pattern matches.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumivora/result.hpp"
#include "lumivora/url_pattern.hpp"

namespace lumivora {

using Json = nlohmann::ordered_json;  // keeps members in insertion order

// Systems a rule or a permission may be restricted to.
enum class TargetPlatform { gnu_linux, macos, windows, android, ios };
// The system this build runs on.
TargetPlatform current_platform();

// ---- The permission catalogue ---------------------------------------------

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Identifiers, in their own order; a member may carry another module's
    // key ("core:path:default").
    std::vector<std::string> permissions;
};

struct Permission {
    std::string identifier;  // the name within its module, no module key
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<Json>> scope_allow;
    std::optional<std::vector<Json>> scope_deny;
    std::optional<std::vector<TargetPlatform>> platforms;  // absent: everywhere
    std::optional<uint64_t> version;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;  // byte order
    std::map<std::string, PermissionSet, std::less<>> permission_sets;
    std::optional<Json> global_scope_schema;
};

// Module key ("core:window", "opener") to that module's manifest, byte order.
using PermissionCatalog = std::map<std::string, PermissionManifest, std::less<>>;

// Every permission that the window shell's built-in modules and the platform
// services define: 15 modules, 369 permissions. Grants nothing by itself.
PermissionCatalog build_permission_catalog();

// Module key of the application's own commands, which names permissions
// written without a colon. This application has no such module.
inline constexpr std::string_view application_module_key = "__app__";

// Identifiers may not begin with this: it is kept for the platform's own
// service packages.
inline constexpr std::string_view reserved_identifier_prefix = "lumivora-plugin-";

// ASCII letters, digits, '-' and ':', no separator at either end or next to
// another, not beginning with the reserved prefix. The error reads
// "invalid permission identifier '…'".
Result<void> validate_permission_identifier(std::string_view identifier);

// The key a command is looked up under: "plugin:window|start_dragging" for
// the command start_dragging of module core:window, the bare command name
// for the application's own module.
std::string command_key(std::string_view module_key, std::string_view command);

// ---- Capability rules -------------------------------------------------------

struct PermissionEntry {
    std::string identifier;
    std::vector<Json> scope_allow;  // extra scope entries for this entry
    std::vector<Json> scope_deny;
};

struct CapabilityRule {
    std::string identifier;
    std::string description;
    std::optional<std::vector<std::string>> remote_urls;  // URL patterns
    bool local = false;                                   // the embedded pages
    std::vector<std::string> windows;                     // label globs
    std::vector<std::string> webviews;                    // label globs
    std::vector<PermissionEntry> permissions;
    std::optional<std::vector<TargetPlatform>> platforms;  // absent: everywhere

    // Checks the identifier at once; an invalid one is not added.
    Result<void> add_permission(std::string identifier, std::vector<Json> scope_allow = {},
                                std::vector<Json> scope_deny = {});
};

// ---- Resolved grants and decisions ------------------------------------------

// Where a request comes from: one of the application's embedded pages, or a
// remote page identified by its full address.
class PageOrigin {
public:
    static PageOrigin local() { return PageOrigin(true, {}); }
    static PageOrigin remote(UrlParts address) { return PageOrigin(false, address); }

    bool is_local() const { return local_; }
    const UrlParts& address() const { return address_; }

private:
    PageOrigin(bool local, UrlParts address) : local_(local), address_(address) {}
    bool local_;
    UrlParts address_;
};

struct CommandGrant {
    // Local when `remote` is absent.
    std::optional<UrlPattern> remote;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<uint64_t> scope_id;

    bool is_local() const { return !remote; }
    bool covers(const PageOrigin& origin) const;
};

struct ScopeEntries {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

class AccessControl {
public:
    using Grants = std::vector<std::shared_ptr<const CommandGrant>>;
    using CommandTable = std::map<std::string, Grants, std::less<>>;

    explicit AccessControl(PermissionCatalog catalog);

    // Resolves the rule against the catalogue and merges the grants into the
    // tables; existing entries stay. A rule that does not resolve changes
    // nothing and gives the reason (the missing module with the available
    // ones, or the module and the missing permission).
    Result<void> add_rule(const CapabilityRule& rule);

    // The grants that let this page run the command in this window and web
    // view, or nothing when the request is refused.
    std::optional<Grants> decide(std::string_view key, std::string_view window, std::string_view webview,
                                 const PageOrigin& origin) const;

    const PermissionCatalog& catalog() const { return catalog_; }
    const CommandTable& allowed_commands() const { return allowed_; }
    const CommandTable& denied_commands() const { return denied_; }
    const std::map<uint64_t, ScopeEntries>& command_scopes() const { return command_scopes_; }
    const std::map<std::string, std::vector<ScopeEntries>, std::less<>>& global_scopes() const { return global_scopes_; }
    // Whether the catalogue has a module for the application's own commands.
    bool has_application_module() const { return has_application_module_; }

private:
    PermissionCatalog catalog_;
    CommandTable allowed_;
    CommandTable denied_;
    std::map<uint64_t, ScopeEntries> command_scopes_;
    std::map<std::string, std::vector<ScopeEntries>, std::less<>> global_scopes_;
    uint64_t next_scope_id_ = 1;
    bool has_application_module_ = false;
};

}  // namespace lumivora
