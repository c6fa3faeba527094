#pragma once
// The updater's HTTP client (libcurl): GET only, redirects followed by hand
// so that each hop gets its own proxy choice and none leaves https. Every
// body has a bound: the wanted answer's by the request, any other (an error,
// a redirect) by error_body_limit, beyond which it is not read at all.
// Toolkit-free; the desktop's proxy settings come in through a callback.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumivora/result.hpp"
#include "lumivora/url.hpp"

namespace lumivora::platform {

// The proxy for one URL as the desktop settings give it ("http://host:3128",
// "socks5://…"), or nothing for a direct connection.
using SystemProxyLookup = std::function<std::optional<std::string>(const Url& url)>;

// Reads one environment variable; nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentLookup process_environment();

struct ProxyDecision {
    // Whether any proxy variable is set (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY
    // in either case). Only when none is do the desktop settings count.
    bool environment_configured = false;
    // The proxy for this URL from the environment; nothing means direct.
    std::optional<std::string> proxy;
};

// The environment's proxy for `url`: the scheme's own variable before
// ALL_PROXY, the lower-case spelling before the upper-case one, NO_PROXY
// (either case) exempting hosts; "HTTP_PROXY" is not trusted while
// "REQUEST_METHOD" is set, since a CGI environment fills it from a request
// header.
ProxyDecision proxy_from_environment(const Url& url, const EnvironmentLookup& env);

// Whether a NO_PROXY list exempts `host`: "*" exempts everything; a name
// exempts itself and its subdomains (a leading "." or "*." is ignored); an
// IPv4 address or IPv4 CIDR block exempts the addresses it covers.
bool no_proxy_exempts(std::string_view no_proxy, std::string_view host);

struct HttpRequest {
    Url url;
    std::string accept;
    std::string user_agent;
    int max_redirects = 10;
    bool verify_certificates = true;
    bool verify_host_names = true;
    EnvironmentLookup environment{};    // default: the process environment
    SystemProxyLookup system_proxy{};   // default: direct
    // After each chunk of the body: its length and the total when the
    // server gave a usable Content-Length.
    std::function<void(size_t chunk, std::optional<uint64_t> total)> on_chunk{};
    // The most a successful (2xx) answer's body may hold. A Content-Length
    // above it fails the request before any of the body is read; a body that
    // grows past it fails the request when it does.
    uint64_t max_body = uint64_t{4} << 20;
    // Takes a successful answer's body chunk by chunk instead of
    // HttpResponse::body; an error stops the transfer and fails the request.
    std::function<Result<void>(std::span<const uint8_t> chunk)> write_body{};
};

// What is kept of the body of an answer that is not a success: enough for a
// message. The rest is never read, so an endless one cannot hold the client.
inline constexpr size_t error_body_limit = 4096;

struct HttpResponse {
    long status = 0;
    Url url;  // after redirects
    std::optional<uint64_t> content_length;
    // A successful answer's body (empty when write_body took it); of any
    // other answer at most its first error_body_limit bytes.
    std::vector<uint8_t> body;
};

// One GET with no time-out. TLS is checked against the system's trust store
// as OpenSSL finds it (which honours SSL_CERT_FILE and SSL_CERT_DIR). Fails
// when the request cannot complete: connection, TLS, transfer, a body past
// max_body, a redirect from https to any other scheme, or more than
// max_redirects redirects.
Result<HttpResponse> http_get(const HttpRequest& request);

// A Content-Length value: decimal digits, a leading '+' allowed.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace lumivora::platform
