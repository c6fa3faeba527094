// Which proxy the updater's requests take, from a given environment.

#include <gtest/gtest.h>

#include <map>

#include "lumivora/platform/http_client.hpp"

namespace lumivora::platform {
namespace {

using Env = std::map<std::string, std::string>;

// "system" when the environment leaves it to the desktop settings,
// "direct" when it says no proxy for this URL, else the proxy.
std::string choose(const Env& env, const std::string& url) {
    // Names missing from the map give nullopt. Empty values reach proxy_from_environment as they
    // are, where the rows expect them to count as unset.
    auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
        auto found = env.find(name);
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
    // The URL's scheme decides which variables apply. parse_url is dereferenced unchecked, and
    // both URLs used here parse.
    ProxyDecision decision = proxy_from_environment(*parse_url(url), lookup);
    // A "direct" answer needs the environment to be configured. Per the rows, any proxy variable
    // counts, even one for the other scheme, while NO_PROXY alone leaves the choice to the system.
    if (!decision.environment_configured) return "system";
    return decision.proxy.value_or("direct");
}

// The rows set an order. The lower-case name wins over the upper-case one, and the scheme's own
// variable wins over ALL_PROXY. Upper-case HTTP_PROXY is ignored once REQUEST_METHOD is set, since
// CGI turns request headers into HTTP_ variables, while http_proxy is still read.
TEST(UpdateProxy, ChosenFromTheEnvironmentAsListed) {
    const std::string https = "https://up.example/latest.json";
    const std::string http = "http://dl.example/pkg";
    struct Case {
        const char* what;
        Env env;
        std::string url;
        std::string expected;
    } cases[] = {
        {"nothing set", {}, https, "system"},
        {"empty values count as unset", {{"HTTPS_PROXY", ""}, {"ALL_PROXY", ""}}, https, "system"},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, https, "http://p:1"},
        {"https_proxy", {{"https_proxy", "http://p:1"}}, https, "http://p:1"},
        {"lower case first", {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}}, https, "http://low:1"},
        {"HTTP_PROXY for http", {{"HTTP_PROXY", "http://p:2"}}, http, "http://p:2"},
        {"HTTP_PROXY not for https", {{"HTTP_PROXY", "http://p:2"}}, https, "direct"},
        {"HTTP_PROXY ignored under CGI", {{"HTTP_PROXY", "http://p:2"}, {"REQUEST_METHOD", "GET"}}, http, "system"},
        {"http_proxy still read under CGI", {{"http_proxy", "http://p:2"}, {"REQUEST_METHOD", "GET"}}, http,
         "http://p:2"},
        {"ALL_PROXY", {{"ALL_PROXY", "socks5://p:3"}}, https, "socks5://p:3"},
        {"all_proxy", {{"all_proxy", "socks5://p:3"}}, http, "socks5://p:3"},
        {"scheme's own before ALL_PROXY", {{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://s:1"}}, https,
         "http://s:1"},
        {"NO_PROXY exempts a domain", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.org, up.example"}}, https,
         "direct"},
        {"no_proxy exempts subdomains", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example"}}, https, "direct"},
        {"NO_PROXY elsewhere", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.example"}}, https, "http://p:1"},
        {"NO_PROXY star", {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, http, "direct"},
        {"NO_PROXY alone", {{"NO_PROXY", "*"}}, https, "system"},
    };
    for (const auto& c : cases) EXPECT_EQ(choose(c.env, c.url), c.expected) << c.what;
}

// The rows expect matching that is case-insensitive and on label boundaries: "example" exempts
// up.example but not notup.example. A leading "." or "*." is optional. CIDR ranges cover
// addresses, ports and IPv6 brackets are ignored, and empty entries match nothing.
TEST(UpdateProxy, NoProxyListMatching) {
    struct Case {
        const char* list;
        const char* host;
        bool exempt;
    } cases[] = {
        {"up.example", "up.example", true},         {"up.example", "cdn.up.example", true},
        {"up.example", "notup.example", false},     {".up.example", "up.example", true},
        {"*.up.example", "a.up.example", true},     {"UP.Example", "up.example", true},
        {"localhost,127.0.0.1", "127.0.0.1", true}, {"10.0.0.0/8", "10.20.30.40", true},
        {"10.0.0.0/8", "11.0.0.1", false},          {"127.0.0.1:8080", "127.0.0.1", true},
        {"::1", "[::1]", true},                     {"", "up.example", false},
        {" , ,", "up.example", false},              {"example", "up.example", true},
    };
    for (const auto& c : cases) EXPECT_EQ(no_proxy_exempts(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

TEST(UpdateProxy, ContentLengthValues) {
    EXPECT_EQ(parse_content_length("1234"), 1234u);
    EXPECT_EQ(parse_content_length("+42"), 42u);
    EXPECT_EQ(parse_content_length("0"), 0u);
    // Only an optional '+' and decimal digits are accepted. A minus sign, an exponent, a trailing
    // space, hex, an empty value, and a number too large to hold are each refused.
    for (const char* bad : {"", "+", "-1", "1e3", "12 ", "0x10", "99999999999999999999"}) {
        EXPECT_FALSE(parse_content_length(bad)) << bad;
    }
}

}  // namespace
}  // namespace lumivora::platform
