/*
 * Decides from environment variables whether a request goes through a proxy.
 * proxy_from_environment takes the variable for the URL's scheme, reading the lower-case name
 * before the upper-case one, and otherwise falls back to all_proxy; a no_proxy entry that matches
 * the host cancels the proxy. no_proxy_exempts splits that list on commas and matches each entry
 * as a wildcard, an IPv4 CIDR block, or a domain and its subdomains. The variables are read
 * through a passed-in EnvironmentLookup, and process_environment gives the one that reads the real
 * environment.
 */
#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "lumivora/platform/http_client.hpp"

namespace lumivora::platform {

namespace {

std::optional<std::string> non_empty(const EnvironmentLookup& env, const std::string& name) {
    auto value = env(name);
    // A variable set to the empty string counts as unset, so an empty http_proxy falls through to
    // HTTP_PROXY.
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::optional<uint32_t> ipv4(std::string_view text) {
    std::string copy(text);
    in_addr address{};
    if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

bool exempted_by(std::string_view entry, std::string_view host) {
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
        auto network = ipv4(entry.substr(0, slash));
        auto address = ipv4(host);
        std::string bits_text(entry.substr(slash + 1));
        if (!network || !address || bits_text.empty() || bits_text.size() > 2) return false;
        for (char c : bits_text) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        int bits = std::stoi(bits_text);
        if (bits > 32) return false;
        uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        return (*network & mask) == (*address & mask);
    }
    // Both *.example.com and .example.com reduce to example.com, which then matches that name and
    // any name below it.
    if (entry.starts_with("*.")) entry.remove_prefix(2);
    if (entry.starts_with(".")) entry.remove_prefix(1);
    if (entry.empty()) return false;
    if (host == entry) return true;
    // Requiring a dot before the suffix keeps badexample.com from matching example.com.
    return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

EnvironmentLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

bool no_proxy_exempts(std::string_view no_proxy, std::string_view host) {
    std::string wanted = lower(host);
    // A bracketed IPv6 literal such as [::1] is compared without its brackets.
    if (wanted.size() >= 2 && wanted.front() == '[' && wanted.back() == ']') wanted = wanted.substr(1, wanted.size() - 2);
    while (!no_proxy.empty()) {
        size_t comma = no_proxy.find(',');
        std::string entry = lower(trim(no_proxy.substr(0, comma)));
        // A port in the entry does not narrow it down: hosts are exempted
        // whatever port they are reached on.
        if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
            entry.resize(colon);
        }
        if (!entry.empty() && exempted_by(entry, wanted)) return true;
        if (comma == std::string_view::npos) break;
        no_proxy.remove_prefix(comma + 1);
    }
    return false;
}

ProxyDecision proxy_from_environment(const Url& url, const EnvironmentLookup& env) {
    // REQUEST_METHOD marks a CGI environment, where request headers arrive as HTTP_* variables.
    // There an HTTP_PROXY variable may come from a request, so only the lower-case http_proxy is
    // read.
    const bool cgi = env("REQUEST_METHOD").has_value();
    auto either = [&](const std::string& lower_name, const std::string& upper_name, bool upper_trusted = true) {
        if (auto value = non_empty(env, lower_name)) return value;
        if (!upper_trusted) return std::optional<std::string>{};
        return non_empty(env, upper_name);
    };
    auto all = either("all_proxy", "ALL_PROXY");
    auto http = either("http_proxy", "HTTP_PROXY", !cgi);
    auto https = either("https_proxy", "HTTPS_PROXY");

    ProxyDecision decision;
    // environment_configured is true whenever any of the three variables is set, even if none
    // applies to this URL's scheme or the host is exempted. In those cases proxy stays empty.
    decision.environment_configured = all || http || https;
    if (!decision.environment_configured) return decision;

    std::optional<std::string> chosen;
    if (url.scheme() == "https") {
        chosen = https ? https : all;
    } else if (url.scheme() == "http") {
        chosen = http ? http : all;
    } else {
        // A scheme other than http and https can only use all_proxy.
        chosen = all;
    }
    if (!chosen) return decision;
    if (auto no_proxy = either("no_proxy", "NO_PROXY"); no_proxy && url.host()) {
        if (no_proxy_exempts(*no_proxy, *url.host())) return decision;
    }
    decision.proxy = std::move(chosen);
    return decision;
}

}  // namespace lumivora::platform
