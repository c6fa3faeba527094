#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumivora/url.hpp"
#include "lumivora/url_pattern.hpp"

namespace lumivora {
namespace {

// Matches as the page bridge does: the address through the URL parser.
bool matches(const UrlPattern& pattern, std::string_view address) {
    auto url = parse_url(address);
    EXPECT_TRUE(url.ok()) << address;
    if (!url) return false;
    std::string port = url->port() ? std::to_string(*url->port()) : "";
    return pattern.matches(UrlParts{url->scheme(), url->username(), url->password(), url->host().value_or(""), port,
                                    url->path(), url->query().value_or(""), url->fragment().value_or("")});
}

struct MatchCase {
    const char* pattern;
    const char* address;
    bool expected;
};

TEST(UrlPatternTest, MatchesAddresses) {
    const std::vector<MatchCase> cases = {
        // The service pattern: any path, query and fragment of that origin.
        {"https://hoc.lumivora.vn/*", "https://hoc.lumivora.vn/", true},
        {"https://hoc.lumivora.vn/*", "https://hoc.lumivora.vn", true},
        {"https://hoc.lumivora.vn/*", "https://hoc.lumivora.vn/workspace", true},
        {"https://hoc.lumivora.vn/*", "https://hoc.lumivora.vn/dang-nhap-app/nhan?ve=abc_123#x", true},
        {"https://hoc.lumivora.vn/*", "https://HOC.Lumivora.VN:443/a/b", true},
        {"https://hoc.lumivora.vn/*", "https://user:pw@hoc.lumivora.vn/", true},
        {"https://hoc.lumivora.vn/*", "https://hoc.lumivora.vn:8443/", false},
        {"https://hoc.lumivora.vn/*", "http://hoc.lumivora.vn/", false},
        {"https://hoc.lumivora.vn/*", "https://lumivora.vn/", false},
        {"https://hoc.lumivora.vn/*", "https://hoc.lumivora.vn.evil.vn/", false},
        {"https://hoc.lumivora.vn/*", "https://xhoc.lumivora.vn/", false},
        {"https://hoc.lumivora.vn/*", "https://player.vimeo.com/video/1", false},
        {"https://hoc.lumivora.vn/*", "data:text/html,<p>hi", false},
        {"https://hoc.lumivora.vn/*", "about:blank", false},
        {"http://127.0.0.1:38471/*", "http://127.0.0.1:38471/workspace?tab=1", true},
        {"http://127.0.0.1:38471/*", "http://127.0.0.1:38472/workspace", false},
        {"http://127.0.0.1:38471/*", "http://localhost:38471/workspace", false},
        {"http://127.0.0.1:38471/*", "http://127.0.0.1/workspace", false},
        // Missing, empty or "/" paths and missing or empty queries match anything.
        {"https://x.vn", "https://x.vn/a/b?c#d", true},
        {"https://x.vn/", "https://x.vn/a", true},
        {"https://x.vn/exact", "https://x.vn/exact?q=1#f", true},
        {"https://x.vn/exact?", "https://x.vn/exact?q=1", true},
        {"https://x.vn/exact", "https://x.vn/exact/more", false},
        {"https://x.vn/p?q=1", "https://x.vn/p?q=1", true},
        {"https://x.vn/p?q=1", "https://x.vn/p?q=2", false},
        {"https://x.vn/p#top", "https://x.vn/p#bottom", false},
        {"https://x.vn/app/*", "https://x.vn/app/", true},
        {"https://x.vn/app/*", "https://x.vn/app/a/b", true},
        {"https://x.vn/app/*", "https://x.vn/apple", false},
        {"https://x.vn/app/*", "https://x.vn/", false},
        {"https://x.vn/*/edit", "https://x.vn/a/b/edit", true},
        {"https://x.vn/*/edit", "https://x.vn/a/b/view", false},
        // Ports: written default ports are the default; `*` takes any.
        {"https://x.vn:443/*", "https://x.vn/", true},
        {"https://x.vn:*/*", "https://x.vn:9000/", true},
        {"https://*.x.vn/*", "https://a.b.x.vn/", true},
        {"https://*.x.vn/*", "https://x.vn/", false},
        {"*://x.vn/*", "http://x.vn/", true},
        {"https://[::1]:8000/*", "https://[::1]:8000/a", true},
        {"https://x.vn/t%C3%AAn", "https://x.vn/t\xc3\xaan", true},
        {"https://x.vn/a\\*b", "https://x.vn/a*b", true},
        {"https://x.vn/a\\*b", "https://x.vn/aXb", false},
        // Literals are written the way the parser writes each component.
        {"https://x.vn/p?q=a`b", "https://x.vn/p?q=a`b", true},
        {"https://x.vn/p?q='", "https://x.vn/p?q='", true},
        {"sc://x.vn/p?q='", "sc://x.vn/p?q='", true},
        {"https://x.vn/p#a`b", "https://x.vn/p#a`b", true},
        {"https://a;b@x.vn/*", "https://a;b@x.vn/", true},
        {"mailto:a\"b", "mailto:a\"b", true},
        {"sc://Host.Vn/*", "sc://Host.Vn/a", true},
        {"sc://Host.Vn/*", "sc://host.vn/a", false},
        {"*://Host.Vn/*", "https://host.vn/a", true},
        {"https://x.vn/a.b/..c/*", "https://x.vn/a.b/..c/d", true},
        // '^' is encoded in paths but not in queries or fragments.
        {"https://hoc.lumivora.vn/a^b", "https://hoc.lumivora.vn/a^b", true},
        {"https://hoc.lumivora.vn/a^b", "https://hoc.lumivora.vn/a%5Eb", true},
        {"https://x.vn/*^*/c", "https://x.vn/a^b/c", true},
        {"sc://x.vn/a^b", "sc://x.vn/a^b", true},
        {"https://x.vn/p?q=a^b", "https://x.vn/p?q=a^b", true},
        {"https://x.vn/p#a^b", "https://x.vn/p#a^b", true},
    };
    for (const auto& c : cases) {
        auto pattern = UrlPattern::parse(c.pattern);
        ASSERT_TRUE(pattern.ok()) << c.pattern << ": " << pattern.error().message;
        EXPECT_EQ(matches(*pattern, c.address), c.expected) << c.pattern << " against " << c.address;
    }
}

TEST(UrlPatternTest, ParsesComponentsWithTheirDefaults) {
    auto pattern = UrlPattern::parse("HTTPS://Hoc.Lumivora.VN/*");
    ASSERT_TRUE(pattern.ok());
    EXPECT_EQ(pattern->protocol().describe(), "https");
    EXPECT_EQ(pattern->hostname().describe(), "hoc.lumivora.vn");
    EXPECT_EQ(pattern->port().describe(), "");
    EXPECT_EQ(pattern->pathname().describe(), "/*");
    EXPECT_EQ(pattern->search().describe(), "*");
    EXPECT_EQ(pattern->hash().describe(), "*");
    EXPECT_EQ(pattern->username().describe(), "*");
    EXPECT_EQ(pattern->text(), "HTTPS://Hoc.Lumivora.VN/*");

    auto with_port = UrlPattern::parse("http://127.0.0.1:0080/");
    ASSERT_TRUE(with_port.ok());
    EXPECT_EQ(with_port->port().describe(), "");
    EXPECT_EQ(with_port->pathname().describe(), "*");
}

TEST(UrlPatternTest, RefusesWhatItCannotReadFaithfully) {
    for (const char* text : {"", "hoc.lumivora.vn/*", "//hoc.lumivora.vn/*", "https://x.vn/:id", "https://x.vn/(a|b)",
                             "https://x.vn/{a}", "https://x.vn/a+", "https://x.vn/a?b?c", "https://[::1/*",
                             "https://x.vn:99999/*", "https://x.vn:8o/*", "https://h\xc3\xb4.vn/*",
                             "https://x.vn/a\\",
                             // Dot segments, which the parser resolves away.
                             "https://x.vn/a/../b", "https://x.vn/./*", "https://x.vn/a/%2E%2e/b", "sc:/.//x"}) {
        auto pattern = UrlPattern::parse(text);
        ASSERT_FALSE(pattern.ok()) << text;
        EXPECT_TRUE(pattern.error().message.starts_with("invalid URL pattern '" + std::string(text) + "'"))
            << pattern.error().message;
    }
}

TEST(LabelPatternTest, GlobsOverLabels) {
    struct Case {
        const char* pattern;
        const char* label;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"*", "main", true},           {"*", "", true},
        {"*", "lumivora-12", true},    {"main", "main", true},
        {"main", "main2", false},      {"main", "Main", false},
        {"lumivora-*", "lumivora-1", true}, {"lumivora-*", "main", false},
        {"lumivora-?", "lumivora-7", true}, {"lumivora-?", "lumivora-12", false},
        {"lumivora-[0-9]", "lumivora-7", true}, {"lumivora-[0-9]", "lumivora-x", false},
        {"[!m]*", "main", false},      {"[!m]*", "lumivora-1", true},
        {"[]]", "]", true},            {"[*]", "*", true},
        {"[*]", "x", false},           {"a*b*c", "aXbYc", true},
        {"a*b*c", "abbbc", true},      {"a*b*c", "aXbY", false},
        {"*-1", "lumivora-11", false}, {"*-1", "lumivora-1", true},
        {"**", "anything", true},      {"", "", true},
        {"", "main", false},
    };
    for (const auto& c : cases) {
        auto pattern = LabelPattern::parse(c.pattern);
        ASSERT_TRUE(pattern.ok()) << c.pattern;
        EXPECT_EQ(pattern->matches(c.label), c.expected) << c.pattern << " against " << c.label;
    }
    for (const char* bad : {"[abc", "lumivora-[", "[z-a]"}) EXPECT_FALSE(LabelPattern::parse(bad).ok()) << bad;
}

}  // namespace
}  // namespace lumivora
