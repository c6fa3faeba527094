/*
 * Turns capability rules into command tables and decides page requests against them.
 * AccessControl::add_rule expands each permission identifier through the catalogue with Resolver,
 * possibly through nested sets. It files one CommandGrant per context (embedded pages, then each
 * remote URL pattern) under the command's key in an allow or a deny table, with scopes numbered
 * from a running counter. decide then refuses a key if any deny grant covers the page's origin.
 * Otherwise it returns the allow grants whose origin and window or webview labels match. A rule
 * that fails leaves the tables as they were.
 */
#include "lumivora/access_control.hpp"

#include <algorithm>

namespace lumivora {

namespace {

// A missing platform list means every platform; an empty list matches none.
bool on_this_platform(const std::optional<std::vector<TargetPlatform>>& platforms) {
    return !platforms || std::find(platforms->begin(), platforms->end(), current_platform()) != platforms->end();
}

// Hyphen and colon are the only separators an identifier may contain.
bool is_separator(char c) { return c == '-' || c == ':'; }

// One leaf permission found by expansion, with the key of the module it came from, used later to
// build command keys and global scopes; the pointer refers into the catalogue and lives only as
// long as it.
struct ResolvedPermission {
    std::string module_key;
    const Permission* permission;
};

// Sets may name sets; a catalogue mistake that makes them name each other
// must end in an error, not in endless recursion.
constexpr int max_set_depth = 16;

class Resolver {
public:
    explicit Resolver(const PermissionCatalog& catalog) : catalog_(catalog) {}

    // Expands `identifier` (module key, a colon and a name; or a bare name
    // of the application's module) into the permissions it stands for.
    Result<void> expand(std::string_view identifier, std::vector<ResolvedPermission>& out, int depth = 0) {
        // rfind splits at the last colon, so "core:window:default" gives module "core:window" and
        // name "default"; an identifier with no colon falls to the application's module.
        size_t colon = identifier.rfind(':');
        std::string_view module = colon == std::string_view::npos ? application_module_key : identifier.substr(0, colon);
        std::string_view name = colon == std::string_view::npos ? identifier : identifier.substr(colon + 1);
        return expand_in(module, name, out, depth);
    }

private:
    Result<void> expand_in(std::string_view module_key, std::string_view name, std::vector<ResolvedPermission>& out,
                           int depth) {
        auto module = catalog_.find(module_key);
        if (module == catalog_.end()) {
            std::string available;
            for (const auto& [key, manifest] : catalog_) {
                if (!available.empty()) available += ", ";
                available += key;
            }
            return Error{"unknown permission module '" + std::string(module_key) + "'; available modules: " + available};
        }
        const PermissionManifest& manifest = module->second;
        const PermissionSet* set = nullptr;
        // A name of "default" takes the module's default set when there is one, and otherwise is
        // looked up like any other set name; sets are tried before single permissions, so a set
        // shadows a permission of the same name.
        if (name == "default" && manifest.default_set) {
            set = &*manifest.default_set;
        } else if (auto found = manifest.permission_sets.find(name); found != manifest.permission_sets.end()) {
            set = &found->second;
        }
        if (set) {
            // Each nested set adds one to depth, so a chain sixteen sets deep is refused even
            // without a cycle, and the error names the set where the limit was reached.
            if (depth >= max_set_depth) {
                return Error{"permission set '" + std::string(name) + "' of module '" + std::string(module_key) +
                             "' includes itself"};
            }
            for (const std::string& member : set->permissions) {
                // A member without a colon stays in the current module; one with a colon is split
                // again from scratch, so a set can reach into other modules.
                auto expanded = member.find(':') == std::string::npos ? expand_in(module_key, member, out, depth + 1)
                                                                      : expand(member, out, depth + 1);
                if (!expanded) return expanded;
            }
            return {};
        }
        auto permission = manifest.permissions.find(name);
        if (permission == manifest.permissions.end()) {
            return Error{"permission '" + std::string(name) + "' not found in module '" + std::string(module_key) + "'"};
        }
        // A permission reached twice through different sets is pushed twice; nothing here removes
        // duplicates.
        out.push_back({std::string(module_key), &permission->second});
        return {};
    }

    const PermissionCatalog& catalog_;
};

}  // namespace

TargetPlatform current_platform() {
#if defined(__APPLE__)
    return TargetPlatform::macos;
#elif defined(_WIN32)
    return TargetPlatform::windows;
#else
    return TargetPlatform::gnu_linux;
#endif
}

// Accepts only ASCII letters, digits and single separators, none at either end and no reserved
// prefix; "core:window:default" passes, while "core::x", "-x" and "x:" fail.
Result<void> validate_permission_identifier(std::string_view identifier) {
    auto invalid = [&] { return Error{"invalid permission identifier '" + std::string(identifier) + "'"}; };
    if (identifier.empty() || identifier.starts_with(reserved_identifier_prefix)) return invalid();
    if (is_separator(identifier.front()) || is_separator(identifier.back())) return invalid();
    for (size_t i = 0; i < identifier.size(); ++i) {
        char c = identifier[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && !is_separator(c)) return invalid();
        // Reading identifier[i + 1] stays in bounds because a separator in the last position was
        // already refused above.
        if (is_separator(c) && is_separator(identifier[i + 1])) return invalid();
    }
    return {};
}

// For example ("core:window", "close") gives "plugin:window|close", ("fs", "read") gives
// "plugin:fs|read", and a command of the application's module keeps its bare name.
std::string command_key(std::string_view module_key, std::string_view command) {
    if (module_key == application_module_key) return std::string(command);
    std::string_view module = module_key;
    if (module.starts_with("core:")) module.remove_prefix(5);
    std::string key = "plugin:";
    key.append(module).push_back('|');
    key.append(command);
    return key;
}

// Checks the identifier when the rule is built; add_rule checks each entry again.
Result<void> CapabilityRule::add_permission(std::string identifier, std::vector<Json> scope_allow,
                                            std::vector<Json> scope_deny) {
    if (auto valid = validate_permission_identifier(identifier); !valid) return valid;
    permissions.push_back({std::move(identifier), std::move(scope_allow), std::move(scope_deny)});
    return {};
}

// A grant with no remote pattern serves only local pages; a remote grant never serves local ones,
// and serves a remote page only when its address matches the pattern.
bool CommandGrant::covers(const PageOrigin& origin) const {
    if (!remote) return origin.is_local();
    return !origin.is_local() && remote->matches(origin.address());
}

// has_application_module_ reads catalog_ after the move, which depends on catalog_ being declared
// before it.
AccessControl::AccessControl(PermissionCatalog catalog)
    : catalog_(std::move(catalog)), has_application_module_(catalog_.contains(application_module_key)) {}

Result<void> AccessControl::add_rule(const CapabilityRule& rule) {
    // A rule for another platform is skipped and still reports success.
    if (!on_this_platform(rule.platforms)) return {};

    // The grant template every command of the rule gets, one per context:
    // the embedded pages first, then each remote pattern in order.
    std::vector<CommandGrant> contexts;
    // Any window, webview or URL pattern that does not parse rejects the whole rule before
    // anything is resolved.
    std::vector<LabelPattern> windows, webviews;
    for (const auto& text : rule.windows) {
        auto pattern = LabelPattern::parse(text);
        if (!pattern) return pattern.error();
        windows.push_back(std::move(*pattern));
    }
    for (const auto& text : rule.webviews) {
        auto pattern = LabelPattern::parse(text);
        if (!pattern) return pattern.error();
        webviews.push_back(std::move(*pattern));
    }
    // With neither local pages nor remote URLs there are no contexts, and the rule's commands get
    // table entries holding no grants, which decide treats as refusal.
    if (rule.local) contexts.push_back(CommandGrant{std::nullopt, windows, webviews, std::nullopt});
    if (rule.remote_urls) {
        for (const auto& text : *rule.remote_urls) {
            auto pattern = UrlPattern::parse(text);
            if (!pattern) return pattern.error();
            contexts.push_back(CommandGrant{std::move(*pattern), windows, webviews, std::nullopt});
        }
    }

    // Resolve everything before touching the tables, so that a rule that
    // fails half-way leaves them as they were.
    CommandTable allowed, denied;
    std::map<uint64_t, ScopeEntries> scopes;
    std::map<std::string, std::vector<ScopeEntries>, std::less<>> globals;
    // Scope ids come from a local copy of the counter, committed only at the end, so a failed rule
    // uses up none and ids stay unique across rules.
    uint64_t next_scope_id = next_scope_id_;
    Resolver resolver(catalog_);

    for (const PermissionEntry& entry : rule.permissions) {
        if (auto valid = validate_permission_identifier(entry.identifier); !valid) return valid;
        std::vector<ResolvedPermission> resolved;
        if (auto expanded = resolver.expand(entry.identifier, resolved); !expanded) return expanded;

        for (const ResolvedPermission& item : resolved) {
            // Named references rather than a structured binding: clang before
            // 16 refuses to capture a binding in the lambda below.
            const std::string& module_key = item.module_key;
            const Permission* permission = item.permission;
            if (!on_this_platform(permission->platforms)) continue;
            ScopeEntries scope;
            // The permission's own scope comes first, then the entries the rule attached to this
            // identifier, which are appended to every permission it resolved to.
            if (permission->scope_allow) scope.allow = *permission->scope_allow;
            if (permission->scope_deny) scope.deny = *permission->scope_deny;
            scope.allow.insert(scope.allow.end(), entry.scope_allow.begin(), entry.scope_allow.end());
            scope.deny.insert(scope.deny.end(), entry.scope_deny.begin(), entry.scope_deny.end());
            const bool has_scope = !scope.allow.empty() || !scope.deny.empty();

            // A permission that names no commands only carries scope: it adds to its module's
            // global scopes, and only when that scope is non-empty.
            if (permission->allowed_commands.empty() && permission->denied_commands.empty()) {
                if (has_scope) globals[module_key].push_back(std::move(scope));
                continue;
            }
            std::optional<uint64_t> scope_id;
            if (has_scope) {
                // One id per resolved permission, shared by all of its allowed and denied commands
                // in every context.
                scope_id = next_scope_id++;
                scopes.emplace(*scope_id, std::move(scope));
            }
            auto add = [&](CommandTable& table, const std::vector<std::string>& commands) {
                for (const std::string& command : commands) {
                    Grants& grants = table[command_key(module_key, command)];
                    for (const CommandGrant& context : contexts) {
                        // Each command gets its own copy of every context, so the scope id set
                        // here does not reach other commands' grants.
                        auto grant = std::make_shared<CommandGrant>(context);
                        grant->scope_id = scope_id;
                        grants.push_back(std::move(grant));
                    }
                }
            };
            add(allowed, permission->allowed_commands);
            add(denied, permission->denied_commands);
        }
    }

    // Appends, so grants of earlier rules stay ahead of later ones under the same key.
    auto merge = [](CommandTable& into, CommandTable& from) {
        for (auto& [key, grants] : from) {
            Grants& target = into[key];
            target.insert(target.end(), grants.begin(), grants.end());
        }
    };
    merge(allowed_, allowed);
    merge(denied_, denied);
    // std::map::merge moves only nodes whose keys are absent from the target; the fresh ids make
    // every node move.
    command_scopes_.merge(scopes);
    for (auto& [module, entries] : globals) {
        auto& target = global_scopes_[module];
        target.insert(target.end(), entries.begin(), entries.end());
    }
    next_scope_id_ = next_scope_id;
    return {};
}

std::optional<AccessControl::Grants> AccessControl::decide(std::string_view key, std::string_view window,
                                                           std::string_view webview, const PageOrigin& origin) const {
    // A deny grant refuses as soon as it covers the page's origin, without looking at window or
    // webview labels, and it wins over any allow.
    if (auto denied = denied_.find(key); denied != denied_.end()) {
        for (const auto& grant : denied->second) {
            if (grant->covers(origin)) return std::nullopt;
        }
    }
    auto allowed = allowed_.find(key);
    // A key no rule allows, such as "plugin:window|close" in the benchmark's tables, stops here.
    if (allowed == allowed_.end()) return std::nullopt;
    Grants matching;
    for (const auto& grant : allowed->second) {
        if (!grant->covers(origin)) continue;
        bool window_ok = std::any_of(grant->windows.begin(), grant->windows.end(),
                                     [&](const LabelPattern& p) { return p.matches(window); });
        // Webview labels are tried only when no window label matched; either one is enough.
        bool webview_ok = !window_ok && std::any_of(grant->webviews.begin(), grant->webviews.end(),
                                                    [&](const LabelPattern& p) { return p.matches(webview); });
        if (window_ok || webview_ok) matching.push_back(grant);
    }
    if (matching.empty()) return std::nullopt;
    // Every matching grant is returned so that its scope id can be read; no match at all means
    // refusal.
    return matching;
}

}  // namespace lumivora
