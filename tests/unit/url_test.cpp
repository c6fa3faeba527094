// Tests of the WHATWG URL parser (platform/url). The table follows the shape
// of the web platform tests' urltestdata.json: an input, an optional base, and
// the expected serialisation and components, or a failure.

#include "lumivora/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace lumivora {
namespace {

// Marks a component that must be absent (no host, no query, no fragment).
constexpr const char* kAbsent = "<absent>";
// Ports: kUnchecked leaves the port alone, kNoPort expects none.
constexpr int kUnchecked = -2;
constexpr int kNoPort = -1;

struct UrlCase {
    const char* input;
    const char* base = nullptr;
    const char* href = nullptr;  // nullptr: parsing must fail
    const char* scheme = nullptr;
    const char* host = nullptr;
    int port = kUnchecked;
    const char* path = nullptr;
    const char* query = nullptr;
    const char* fragment = nullptr;
    const char* origin = nullptr;
    const char* error = nullptr;  // for failures: the expected error text
};

std::ostream& operator<<(std::ostream& os, const UrlCase& c) {
    os << '"' << c.input << '"';
    if (c.base) os << " against \"" << c.base << '"';
    return os;
}

const UrlCase kCases[] = {
    // --- Special schemes, default ports, case -------------------------------
    {.input = "http://example.com/", .href = "http://example.com/", .scheme = "http",
     .host = "example.com", .port = kNoPort, .path = "/", .query = kAbsent,
     .fragment = kAbsent, .origin = "http://example.com"},
    {.input = "HTTPS://EXAMPLE.COM:0443/A", .href = "https://example.com/A", .scheme = "https",
     .host = "example.com", .port = kNoPort, .path = "/A", .origin = "https://example.com"},
    {.input = "https://example.com:8443/x", .href = "https://example.com:8443/x", .port = 8443,
     .origin = "https://example.com:8443"},
    {.input = "http://example.com:80/", .href = "http://example.com/", .port = kNoPort},
    {.input = "ws://h:80/", .href = "ws://h/", .port = kNoPort, .origin = "ws://h"},
    {.input = "wss://h:443/", .href = "wss://h/", .port = kNoPort, .origin = "wss://h"},
    {.input = "wss://h:80/", .href = "wss://h:80/", .port = 80, .origin = "wss://h:80"},
    {.input = "ftp://h:21/f", .href = "ftp://h/f", .port = kNoPort, .origin = "ftp://h"},
    {.input = "sc://h:80/", .href = "sc://h:80/", .port = 80, .origin = "null"},
    {.input = "http://example.com", .href = "http://example.com/", .path = "/"},
    {.input = "sc://example.com", .href = "sc://example.com", .host = "example.com", .path = ""},
    {.input = "\t\n http://ex\tam\nple.com/ \x01", .href = "http://example.com/"},
    {.input = "http:\\\\example.com\\a\\b", .href = "http://example.com/a/b"},
    {.input = "http:example.com", .href = "http://example.com/"},
    {.input = "http://f:00000000000000000000080/c", .href = "http://f/c", .port = kNoPort},
    {.input = "http://f:/c", .href = "http://f/c", .port = kNoPort},

    // --- Credentials ----------------------------------------------------------
    {.input = "http://user:pass@host:21/p", .href = "http://user:pass@host:21/p",
     .host = "host", .port = 21, .origin = "http://host:21"},
    {.input = "https://user:p@ss@host/", .href = "https://user:p%40ss@host/"},
    {.input = "https://us er:pa ss@host/", .href = "https://us%20er:pa%20ss@host/"},
    {.input = "https://:@host/", .href = "https://host/"},
    {.input = "https://user:@host/", .href = "https://user@host/"},
    {.input = "https://:pass@host/", .href = "https://:pass@host/"},

    // --- Failures -------------------------------------------------------------
    {.input = "http://", .error = "empty host"},
    {.input = "http://a:99999", .error = "invalid port number"},
    {.input = "http://a:8b/", .error = "invalid port number"},
    {.input = "//x", .error = "relative URL without a base"},
    {.input = "", .error = "relative URL without a base"},
    {.input = "https://exa mple.com", .error = "invalid domain character"},
    {.input = "http://user@/x", .error = "empty host"},
    {.input = "sc://@/", .error = "empty host"},
    {.input = "http://a%00b/", .error = "invalid domain character"},
    {.input = "sc://a b/", .error = "invalid host character"},
    {.input = "sc://a<b"},
    {.input = "x", .base = "mailto:a@b"},
    {.input = "//x", .base = "mailto:a@b"},

    // --- IPv4 -----------------------------------------------------------------
    {.input = "http://0x7f.1/", .href = "http://127.0.0.1/", .host = "127.0.0.1"},
    {.input = "http://0177.0.0.1/", .href = "http://127.0.0.1/"},
    {.input = "http://127.1/", .href = "http://127.0.0.1/"},
    {.input = "http://4294967295/", .href = "http://255.255.255.255/"},
    {.input = "http://0xffffffff/", .href = "http://255.255.255.255/"},
    {.input = "http://192.168.257/", .href = "http://192.168.1.1/"},
    {.input = "http://1.2.3.4./", .href = "http://1.2.3.4/", .host = "1.2.3.4"},
    {.input = "http://%30%78%63%30%2e%30%32%35%30.01", .href = "http://192.168.0.1/"},
    {.input = "http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E"
              "\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91",
     .href = "http://192.168.0.1/"},  // full-width "０Ｘｃ０．０２５０．０１"
    {.input = "http://256.com/", .href = "http://256.com/"},
    {.input = "sc://1.2.3/", .href = "sc://1.2.3/", .host = "1.2.3"},
    {.input = "http://4294967296/", .error = "invalid IPv4 address"},
    {.input = "http://256.256.256.256/", .error = "invalid IPv4 address"},
    {.input = "http://1.2.3.09/", .error = "invalid IPv4 address"},
    {.input = "http://1.2.3.4.5/", .error = "invalid IPv4 address"},
    {.input = "http://foo.0x4/", .error = "invalid IPv4 address"},
    {.input = "http://foo.09", .error = "invalid IPv4 address"},

    // --- IPv6 -----------------------------------------------------------------
    {.input = "http://[::1]/", .href = "http://[::1]/", .host = "[::1]"},
    {.input = "http://[0:0:0:0:0:0:0:1]:8080/", .href = "http://[::1]:8080/", .port = 8080,
     .origin = "http://[::1]:8080"},
    {.input = "http://[1:0:0:2:0:0:0:3]/", .href = "http://[1:0:0:2::3]/"},
    {.input = "http://[1:0:0:0:2:0:0:3]/", .href = "http://[1::2:0:0:3]/"},
    {.input = "http://[1:2:3:4:5:6:7:8]/", .href = "http://[1:2:3:4:5:6:7:8]/"},
    {.input = "http://[1:0:2:0:3:0:4:0]/", .href = "http://[1:0:2:0:3:0:4:0]/"},
    {.input = "http://[::ffff:192.168.0.1]/", .href = "http://[::ffff:c0a8:1]/"},
    {.input = "http://[0:0:0:0:0:0:13.1.68.3]", .href = "http://[::d01:4403]/"},
    {.input = "http://[FEDC:BA98::]/", .href = "http://[fedc:ba98::]/"},
    {.input = "sc://[1:2::3]:80/", .href = "sc://[1:2::3]:80/", .host = "[1:2::3]", .port = 80},
    {.input = "http://[::1", .error = "invalid IPv6 address"},
    {.input = "http://[::1::2]/", .error = "invalid IPv6 address"},
    {.input = "http://[1:2:3:4:5:6:7:8:9]/", .error = "invalid IPv6 address"},
    {.input = "http://[www.google.com]/", .error = "invalid IPv6 address"},

    // --- International domain names -------------------------------------------
    {.input = "https://B\xC3\xBC" "cher.example/", .href = "https://xn--bcher-kva.example/",
     .host = "xn--bcher-kva.example", .origin = "https://xn--bcher-kva.example"},
    {.input = "https://B\xC3\x9C" "CHER.example/", .href = "https://xn--bcher-kva.example/"},
    {.input = "https://xn--bcher-kva.example/", .href = "https://xn--bcher-kva.example/"},
    {.input = "https://fa\xC3\x9F.ExAmPlE/", .href = "https://xn--fa-hia.example/"},
    {.input = "sc://fa\xC3\x9F.ExAmPlE/", .href = "sc://fa%C3%9F.ExAmPlE/"},
    {.input = "https://\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C"
              "\xEF\xBD\x85\xEF\xBC\x8E\xEF\xBD\x83\xEF\xBD\x8F\xEF\xBD\x8D/",
     .href = "https://example.com/"},  // full-width "ｅｘａｍｐｌｅ．ｃｏｍ"
    {.input = "http://www.foo\xE3\x80\x82" "bar.com", .href = "http://www.foo.bar.com/"},
    {.input = "https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/",
     .href = "https://xn--r8jz45g.xn--zckzah/"},  // 例え.テスト
    {.input = "http://a\xC2\xAD" "b.com/", .href = "http://ab.com/"},  // soft hyphen ignored
    {.input = "http://%C2%AD/", .error = "empty host"},
    {.input = "https://XN--ZCA.example/", .href = "https://xn--zca.example/"},
    {.input = "https://-x.example/", .href = "https://-x.example/"},
    {.input = "https://-\xC3\xBC.example/", .href = "https://xn----eha.example/"},
    {.input = "https://ab--\xC3\xBC.example/", .href = "https://xn--ab---3ra.example/"},
    // An ASCII name is only lower-cased, even where a label is not valid
    // Punycode; once the name holds anything else, every label is checked.
    {.input = "https://xn--a.example/", .href = "https://xn--a.example/"},
    {.input = "https://xn--/", .href = "https://xn--/"},
    {.input = "http://a.b.c.XN--pokxncvks", .href = "http://a.b.c.xn--pokxncvks/"},
    {.input = "https://xn--a.\xC3\x9F/", .error = "invalid international domain name"},
    {.input = "https://xn--zca.\xC3\x9F/", .href = "https://xn--zca.xn--zca/"},
    {.input = "http://a\xE2\x80\x8C" "b.com/", .error = "invalid international domain name"},
    {.input = "https://\xE2\x80\x8D.example/", .error = "invalid international domain name"},
    {.input = "https://\xD9\x8A" "a/", .error = "invalid international domain name"},  // Bidi: "يa"
    {.input = "https://\xD8\xA7-.com/", .error = "invalid international domain name"},  // "ا-"
    {.input = "https://\xEF\xBF\xBD.com/", .error = "invalid international domain name"},
    // Symbols and emoji are valid under UTS #46, as in browsers.
    {.input = "http://\xE2\x98\x83.localhost:8080/x", .href = "http://xn--n3h.localhost:8080/x",
     .host = "xn--n3h.localhost"},
    {.input = "https://%F0%9F%92%A9.example/", .href = "https://xn--ls8h.example/"},
    {.input = "https://-\xE2\x80\xA0/", .href = "https://xn----xhn/"},  // hyphens not checked
    // A label that reads "xn--" only once mapped is decoded and checked like
    // one written so, and its serialisation parses back to itself.
    {.input = "http://xn--ls8h\xE2\x80\x8B/", .href = "http://xn--ls8h/", .host = "xn--ls8h"},
    {.input = "http://xn--ls8h\xC2\xAD/", .href = "http://xn--ls8h/"},
    {.input = "http://XN--LS8H\xC2\xAD.example/", .href = "http://xn--ls8h.example/"},
    {.input = "http://xn--a\xE2\x80\x8B/", .error = "invalid international domain name"},
    {.input = "http://xn--\xC2\xAD/", .error = "invalid international domain name"},
    {.input = "http://xn--ab-\xC2\xAD/", .error = "invalid international domain name"},  // "ab": all ASCII
    {.input = "http://xn--xn--a-fsa\xC2\xAD/", .error = "invalid international domain name"},

    // --- Paths, queries, fragments ----------------------------------------------
    {.input = "http://example.com/a/./b/../c", .href = "http://example.com/a/c", .path = "/a/c"},
    {.input = "http://example.com/foo/%2e%2E/bar", .href = "http://example.com/bar"},
    {.input = "http://example.com/foo/.%2e", .href = "http://example.com/"},
    {.input = "http://example.com/foo/bar/..", .href = "http://example.com/foo/"},
    {.input = "http://example.com/../../x", .href = "http://example.com/x"},
    {.input = "http://example.com/a b/\xC3\xA9<>\"`{}",
     .href = "http://example.com/a%20b/%C3%A9%3C%3E%22%60%7B%7D"},
    {.input = "http://example.com/%2Fb/foo%", .href = "http://example.com/%2Fb/foo%"},
    {.input = "sc://h/a^b", .href = "sc://h/a%5Eb", .path = "/a%5Eb"},
    {.input = "wss://h/a^b?c^d#e^f", .href = "wss://h/a%5Eb?c^d#e^f"},
    {.input = "http://example.com/a?b c'd\"e#f g`h",
     .href = "http://example.com/a?b%20c%27d%22e#f%20g%60h", .path = "/a",
     .query = "b%20c%27d%22e", .fragment = "f%20g%60h"},
    {.input = "sc://h/?b c'd", .href = "sc://h/?b%20c'd", .query = "b%20c'd"},
    {.input = "http://example.com/?\xC3\xA9#\xC3\xA9", .href = "http://example.com/?%C3%A9#%C3%A9"},
    {.input = "http://example.com/?#", .href = "http://example.com/?#", .query = "",
     .fragment = ""},
    {.input = "nonspec:/.//p", .href = "nonspec:/.//p", .host = kAbsent, .path = "//p"},
    {.input = "nonspec:/a/..//p", .href = "nonspec:/.//p", .path = "//p"},
    {.input = "sc://", .href = "sc://", .host = "", .path = ""},
    {.input = "sc:///x", .href = "sc:///x", .host = "", .path = "/x"},
    {.input = "sc:/x", .href = "sc:/x", .host = kAbsent, .path = "/x"},
    {.input = "sc://\xC3\xB1.test/", .href = "sc://%C3%B1.test/", .host = "%C3%B1.test"},
    {.input = "sc://H%4fSt/path", .href = "sc://H%4fSt/path", .host = "H%4fSt"},

    // --- File URLs ----------------------------------------------------------------
    {.input = "file:///C:/a/../../b", .href = "file:///C:/b", .host = "", .origin = "null"},
    {.input = "file:c:\\foo\\bar.html", .base = "file:///tmp/mock/path",
     .href = "file:///c:/foo/bar.html"},
    {.input = "file:///C|/x", .href = "file:///C:/x"},
    {.input = "file://localhost/etc", .href = "file:///etc", .host = ""},
    {.input = "file://HOST/x", .href = "file://host/x", .host = "host"},
    {.input = "file://example.net/C:/", .href = "file://example.net/C:/"},
    {.input = "/", .base = "file:///C:/a/b", .href = "file:///C:/"},
    {.input = "..", .base = "file:///C:/", .href = "file:///C:/"},
    {.input = "test", .base = "file:///tmp/mock/path", .href = "file:///tmp/mock/test"},
    {.input = "file:", .href = "file:///"},
    {.input = "file:?q=v", .href = "file:///?q=v", .query = "q=v"},

    // --- Opaque paths and blob: origins --------------------------------------------
    {.input = "mailto:Someone@Example.COM?subject=Hi",
     .href = "mailto:Someone@Example.COM?subject=Hi", .scheme = "mailto", .host = kAbsent,
     .port = kNoPort, .path = "Someone@Example.COM", .query = "subject=Hi", .origin = "null"},
    {.input = "data:text/plain,Hello World", .href = "data:text/plain,Hello World",
     .path = "text/plain,Hello World", .origin = "null"},
    {.input = "about:blank", .href = "about:blank", .host = kAbsent, .path = "blank",
     .origin = "null"},
    {.input = "javascript:alert(1)", .href = "javascript:alert(1)", .path = "alert(1)"},
    // A space right before the query or fragment is kept as "%20", so that the
    // path does not end in a space once they are removed.
    {.input = "sc:opaque  ?q", .href = "sc:opaque %20?q", .path = "opaque %20", .query = "q"},
    {.input = "sc:a b #f", .href = "sc:a b%20#f", .path = "a b%20", .fragment = "f"},
    {.input = "sc:a \t #f", .href = "sc:a %20#f"},
    {.input = "#x", .base = "data:,", .href = "data:,#x", .fragment = "x"},
    {.input = "#f", .base = "mailto:a@b", .href = "mailto:a@b#f"},
    {.input = "blob:https://a.b/uuid", .href = "blob:https://a.b/uuid", .path = "https://a.b/uuid",
     .origin = "https://a.b"},
    {.input = "blob:https://a.b:443/x", .origin = "https://a.b"},
    {.input = "blob:http://a.b:8080/x", .origin = "http://a.b:8080"},
    {.input = "blob:ftp://host/path", .origin = "null"},
    {.input = "blob:d3958f5c-0777-0845-9dcf-2cb28783acaf", .origin = "null"},
    {.input = "blob:blob:https://example.org/", .origin = "null"},

    // --- Relative resolution ---------------------------------------------------------
    {.input = "a/b/../../c", .base = "http://h/x/y?z#f", .href = "http://h/x/c"},
    {.input = "../../../c", .base = "http://h/x/y?z#f", .href = "http://h/c"},
    {.input = "?q", .base = "http://h/x/y?z#f", .href = "http://h/x/y?q"},
    {.input = "#f2", .base = "http://h/x/y?z#f", .href = "http://h/x/y?z#f2"},
    {.input = "", .base = "http://h/x/y?z#f", .href = "http://h/x/y?z"},
    {.input = "//other/p", .base = "http://h/x/y", .href = "http://other/p"},
    {.input = "\\\\other\\p", .base = "http://h/x/y", .href = "http://other/p"},
    {.input = "/abs", .base = "http://u:p@h:81/x/y", .href = "http://u:p@h:81/abs"},
    {.input = "https:x", .base = "http://h/x/y", .href = "https://x/"},
    {.input = "http:x", .base = "http://h/x/y", .href = "http://h/x/x"},
    {.input = "../i", .base = "sc://ho/pa", .href = "sc://ho/i"},
    {.input = "?i", .base = "sc://ho/pa", .href = "sc://ho/pa?i"},
    {.input = "http://www.example2.com", .base = "http://www.example.com/test",
     .href = "http://www.example2.com/"},
};

class UrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlTable, Parses) {
    const UrlCase& c = GetParam();
    std::optional<Url> base;
    if (c.base) {
        auto b = parse_url(c.base);
        ASSERT_TRUE(b.ok()) << "base failed: " << b.error().message;
        base = b.value();
    }
    auto r = parse_url(c.input, base ? &*base : nullptr);
    const bool expect_failure = c.href == nullptr && c.origin == nullptr;
    if (expect_failure) {
        ASSERT_FALSE(r.ok()) << "parsed as " << r.value().href();
        EXPECT_FALSE(r.error().message.empty());
        if (c.error) {
            EXPECT_EQ(r.error().message, c.error);
        }
        return;
    }
    ASSERT_TRUE(r.ok()) << "failed: " << r.error().message;
    const Url& url = r.value();
    const auto absent = [](const char* expected) { return std::string_view(expected) == kAbsent; };
    if (c.href) {
        EXPECT_EQ(url.href(), c.href);
    }
    if (c.scheme) {
        EXPECT_EQ(url.scheme(), c.scheme);
    }
    if (c.host && absent(c.host)) {
        EXPECT_FALSE(url.host().has_value());
    } else if (c.host) {
        EXPECT_EQ(url.host(), std::optional<std::string_view>(c.host));
    }
    if (c.port == kNoPort) {
        EXPECT_FALSE(url.port().has_value());
    } else if (c.port != kUnchecked) {
        EXPECT_EQ(url.port(), std::optional<uint16_t>(c.port));
    }
    if (c.path) {
        EXPECT_EQ(url.path(), c.path);
    }
    if (c.query && absent(c.query)) {
        EXPECT_FALSE(url.query().has_value());
    } else if (c.query) {
        EXPECT_EQ(url.query(), std::optional<std::string_view>(c.query));
    }
    if (c.fragment && absent(c.fragment)) {
        EXPECT_FALSE(url.fragment().has_value());
    } else if (c.fragment) {
        EXPECT_EQ(url.fragment(), std::optional<std::string_view>(c.fragment));
    }
    if (c.origin) {
        EXPECT_EQ(url.origin().serialize(), c.origin);
    }

    // The serialisation parses back to itself.
    auto again = parse_url(url.href());
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again.value().href(), url.href());
    EXPECT_TRUE(again.value() == url);
}

INSTANTIATE_TEST_SUITE_P(UrlTestData, UrlTable, ::testing::ValuesIn(kCases));

Url must_parse(std::string_view s, const Url* base = nullptr) {
    auto r = parse_url(s, base);
    EXPECT_TRUE(r.ok()) << s << ": " << (r.ok() ? "" : r.error().message);
    return r.value();
}

TEST(Url, ComponentsOfAFullUrl) {
    const Url u = must_parse("https://user:pw@Example.COM:8443/a/b?x=1&y=2#frag");
    EXPECT_EQ(u.scheme(), "https");
    EXPECT_EQ(u.username(), "user");
    EXPECT_EQ(u.password(), "pw");
    EXPECT_EQ(u.host(), std::optional<std::string_view>("example.com"));
    EXPECT_EQ(u.port(), std::optional<uint16_t>(8443));
    EXPECT_EQ(u.port_or_default(), std::optional<uint16_t>(8443));
    EXPECT_EQ(u.path(), "/a/b");
    EXPECT_EQ(u.query(), std::optional<std::string_view>("x=1&y=2"));
    EXPECT_EQ(u.fragment(), std::optional<std::string_view>("frag"));
    EXPECT_TRUE(u.is_special());
    EXPECT_FALSE(u.has_opaque_path());
}

TEST(Url, PortOrDefault) {
    EXPECT_EQ(must_parse("https://a/").port_or_default(), std::optional<uint16_t>(443));
    EXPECT_EQ(must_parse("http://a/").port_or_default(), std::optional<uint16_t>(80));
    EXPECT_EQ(must_parse("ws://a/").port_or_default(), std::optional<uint16_t>(80));
    EXPECT_EQ(must_parse("wss://a/").port_or_default(), std::optional<uint16_t>(443));
    EXPECT_EQ(must_parse("ftp://a/").port_or_default(), std::optional<uint16_t>(21));
    EXPECT_EQ(must_parse("file:///x").port_or_default(), std::nullopt);
    EXPECT_EQ(must_parse("sc://a/").port_or_default(), std::nullopt);
    EXPECT_EQ(must_parse("sc://a:5/").port_or_default(), std::optional<uint16_t>(5));
}

TEST(Url, OpaquePathFlags) {
    const Url m = must_parse("mailto:someone@example.com");
    EXPECT_TRUE(m.has_opaque_path());
    EXPECT_FALSE(m.is_special());
    EXPECT_EQ(m.username(), "");
    EXPECT_FALSE(m.host().has_value());
    EXPECT_FALSE(must_parse("sc:/x").has_opaque_path());
}

TEST(Url, LongLabelsAreNotCheckedAgainstDnsLimits) {
    // VerifyDnsLength is off: labels longer than 63 and names longer than 253
    // octets are fine, ASCII or not.
    const std::string a80(80, 'a');
    EXPECT_EQ(must_parse("http://" + a80 + ".com/").href(), "http://" + a80 + ".com/");
    EXPECT_EQ(must_parse("http://\xC3\xBC" + a80 + ".com/").href(),
              "http://xn--" + a80 + "-8gi.com/");
    std::string long_name;
    for (int i = 0; i < 40; ++i) long_name += "label" + std::to_string(i) + ".";
    long_name += "example";
    EXPECT_EQ(must_parse("https://" + long_name + "/").host(),
              std::optional<std::string_view>(long_name));
}

TEST(Url, ErrorsReadAsSentences) {
    // Callers print the text after "LUMIVORA_URL không phải địa chỉ hợp lệ: ".
    for (const char* input : {"http://", "http://a:99999", "//x", "https://exa mple.com",
                              "http://[::1", "http://999.1.1.1/", "https://xn--a.\xC3\x9F/"}) {
        auto r = parse_url(input);
        ASSERT_FALSE(r.ok()) << input;
        const std::string& m = r.error().message;
        EXPECT_FALSE(m.empty()) << input;
        EXPECT_NE(m.back(), '.') << input;
        EXPECT_TRUE(m[0] >= 'a' && m[0] <= 'z') << input << ": " << m;
    }
}

TEST(Url, InvalidUtf8InputIsReplaced) {
    EXPECT_EQ(must_parse("http://h/\xFF").href(), "http://h/%EF%BF%BD");
    EXPECT_FALSE(parse_url("http://\xFF/").ok());
}

// --- Origins -------------------------------------------------------------------

TEST(Origin, DefaultPortIsTheSameOrigin) {
    const Origin a = must_parse("https://a.b").origin();
    const Origin b = must_parse("https://a.b:443/path?q").origin();
    EXPECT_FALSE(a.opaque);
    EXPECT_EQ(a.scheme, "https");
    EXPECT_EQ(a.host, "a.b");
    EXPECT_FALSE(a.port.has_value());
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.serialize(), "https://a.b");
    EXPECT_EQ(b.serialize(), "https://a.b");
}

TEST(Origin, SchemeHostAndPortMatter) {
    const Origin https = must_parse("https://a.b/").origin();
    EXPECT_FALSE(https == must_parse("http://a.b/").origin());
    EXPECT_FALSE(https == must_parse("https://a.b:8443/").origin());
    EXPECT_FALSE(https == must_parse("https://c.a.b/").origin());
    EXPECT_TRUE(https == must_parse("blob:https://a.b/uuid").origin());
    EXPECT_EQ(must_parse("ws://h:81/").origin().serialize(), "ws://h:81");
}

TEST(Origin, OpaqueOriginsEqualNothing) {
    const Origin data = must_parse("data:text/plain,x").origin();
    EXPECT_TRUE(data.opaque);
    EXPECT_EQ(data.serialize(), "null");
    EXPECT_FALSE(data == data);
    EXPECT_FALSE(must_parse("about:blank").origin() == must_parse("about:blank").origin());
    EXPECT_FALSE(must_parse("file:///x").origin() == must_parse("file:///x").origin());
    EXPECT_FALSE(must_parse("sc://h/").origin() == must_parse("sc://h/").origin());
    EXPECT_FALSE(data == must_parse("https://a.b/").origin());
}

// --- application/x-www-form-urlencoded and percent-decoding ------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Urlencoded, SkipsEmptyPieces) {
    EXPECT_EQ(parse_urlencoded("a=1&&b=2&"), (Pairs{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(parse_urlencoded(""), Pairs{});
    EXPECT_EQ(parse_urlencoded("&&"), Pairs{});
}

TEST(Urlencoded, PlusIsSpace) {
    EXPECT_EQ(parse_urlencoded("a+b=c+d"), (Pairs{{"a b", "c d"}}));
    EXPECT_EQ(parse_urlencoded("%2B=%26"), (Pairs{{"+", "&"}}));
}

TEST(Urlencoded, SplitsAtTheFirstEquals) {
    EXPECT_EQ(parse_urlencoded("flag"), (Pairs{{"flag", ""}}));
    EXPECT_EQ(parse_urlencoded("=v"), (Pairs{{"", "v"}}));
    EXPECT_EQ(parse_urlencoded("a=b=c"), (Pairs{{"a", "b=c"}}));
}

TEST(Urlencoded, PercentDecodesThenDecodesUtf8) {
    EXPECT_EQ(parse_urlencoded("%41%zz=%E2%82%AC"), (Pairs{{"A%zz", "\xE2\x82\xAC"}}));
    EXPECT_EQ(parse_urlencoded("x=%FF"), (Pairs{{"x", "\xEF\xBF\xBD"}}));
    EXPECT_EQ(parse_urlencoded("x=%C3"), (Pairs{{"x", "\xEF\xBF\xBD"}}));
    // A truncated sequence is one U+FFFD; the byte that cut it is kept.
    EXPECT_EQ(parse_urlencoded("x=%E2%82("), (Pairs{{"x", "\xEF\xBF\xBD("}}));
    EXPECT_EQ(parse_urlencoded("x=%ED%A0%80"),
              (Pairs{{"x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}));  // a surrogate
}

TEST(Urlencoded, QueryPairs) {
    EXPECT_EQ(must_parse("http://h/?a=1&b=%20x+y#frag").query_pairs(),
              (Pairs{{"a", "1"}, {"b", " x y"}}));
    EXPECT_EQ(must_parse("http://h/").query_pairs(), Pairs{});
    EXPECT_EQ(must_parse("http://h/?").query_pairs(), Pairs{});
}

TEST(PercentDecode, Bytes) {
    EXPECT_EQ(percent_decode("%41%42c"), "ABc");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%zz%"), "%zz%");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%e2%82%ac"), "\xE2\x82\xAC");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace lumivora
