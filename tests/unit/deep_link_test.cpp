// The sign-in hand-off: which deep links yield a sign-in finishing URL, what
// that URL is, and which event payloads are read at all.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumivora/app_context.hpp"
#include "lumivora/embedded_assets.hpp"
#include "lumivora/platform/deep_link.hpp"
#include "deep_link.hpp"

namespace lumivora::shell {
namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns
// a value.
ServiceBase service_at(std::string_view text) {
    auto service = read_service_base(text);
    EXPECT_TRUE(service.ok()) << text;
    return std::move(service).value();
}

// Function-local static, so the base is parsed once and shared by every case.
const ServiceBase& hoc() {
    static const ServiceBase service = service_at("https://hoc.lumivora.vn");
    return service;
}
// The finishing page is the service base with "/dang-nhap-app/nhan?ve=" appended; each case
// appends its expected token.
constexpr const char* kFinish = "https://hoc.lumivora.vn/dang-nhap-app/nhan?ve=";

// Texts that fail to parse are reported and left out, so the remaining list is still exercised.
std::vector<Url> parse_all(const std::vector<std::string>& texts) {
    std::vector<Url> urls;
    for (const auto& text : texts) {
        auto url = parse_url(text);
        EXPECT_TRUE(url.ok()) << text;
        if (url) urls.push_back(*url);
    }
    return urls;
}

struct LinkCase {
    const char* what;
    std::vector<std::string> urls;
    std::optional<std::string> token;  // the token the finishing URL carries; none: no result
};

// Lets gtest print a case by its description in failure messages.
std::ostream& operator<<(std::ostream& os, const LinkCase& c) { return os << c.what; }

class LoginUrlFromDeepLink : public testing::TestWithParam<LinkCase> {};

TEST_P(LoginUrlFromDeepLink, YieldsTheFinishingUrlOfTheFirstValidLink) {
    const LinkCase& c = GetParam();
    auto result = login_url_from_deep_link(parse_all(c.urls), hoc());
    if (!c.token) {
        // gtest streams the message only when the check fails, so href is read only when result
        // actually holds a value.
        EXPECT_FALSE(result.has_value()) << result->href();
        return;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->href(), kFinish + *c.token);
}

// 128 characters is the longest token accepted; 129 is rejected.
const std::string k128(128, 'a');
const std::string k129(129, 'a');

// Traced from these cases: after percent-decoding and reading '+' as a space, a token must be
// non-empty, at most 128 characters, and use only ASCII letters, digits, '-' and '_'. In each URL
// only the first "ve" counts, even when it is invalid, but a later URL may still succeed. The
// scheme is matched without regard to case and the host "dang-nhap" with it. A "ve" inside the
// fragment is not read.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginUrlFromDeepLink,
    testing::Values(
        LinkCase{"plain token", {"lumivora://dang-nhap?ve=abc-DEF_123"}, "abc-DEF_123"},
        LinkCase{"128 characters", {"lumivora://dang-nhap?ve=" + k128}, k128},
        LinkCase{"129 characters", {"lumivora://dang-nhap?ve=" + k129}, std::nullopt},
        LinkCase{"empty value", {"lumivora://dang-nhap?ve="}, std::nullopt},
        LinkCase{"name without '='", {"lumivora://dang-nhap?ve"}, std::nullopt},
        LinkCase{"'+' is a space", {"lumivora://dang-nhap?ve=ab+cd"}, std::nullopt},
        LinkCase{"encoded '+'", {"lumivora://dang-nhap?ve=ab%2Bcd"}, std::nullopt},
        LinkCase{"'.'", {"lumivora://dang-nhap?ve=ab.cd"}, std::nullopt},
        LinkCase{"'~'", {"lumivora://dang-nhap?ve=ab~cd"}, std::nullopt},
        LinkCase{"encoded space", {"lumivora://dang-nhap?ve=ab%20cd"}, std::nullopt},
        LinkCase{"invalid UTF-8 becomes U+FFFD", {"lumivora://dang-nhap?ve=ab%FF"}, std::nullopt},
        LinkCase{"non-ASCII letter", {"lumivora://dang-nhap?ve=%C3%A9"}, std::nullopt},
        LinkCase{"encoded letter is decoded", {"lumivora://dang-nhap?ve=%41bc"}, "Abc"},
        LinkCase{"encoded hyphen is decoded", {"lumivora://dang-nhap?ve=a%2db"}, "a-b"},
        LinkCase{"encoded name", {"lumivora://dang-nhap?v%65=tok"}, "tok"},
        LinkCase{"other pairs and empty pieces first", {"lumivora://dang-nhap?&x=1&&ve=tok&"}, "tok"},
        LinkCase{"first ve valid, second not", {"lumivora://dang-nhap?ve=good&ve=bad."}, "good"},
        LinkCase{"first ve invalid, second valid", {"lumivora://dang-nhap?ve=bad.&ve=good"}, std::nullopt},
        LinkCase{"first ve invalid, next URL valid",
                 {"lumivora://dang-nhap?ve=&ve=good", "lumivora://dang-nhap?ve=next"},
                 "next"},
        LinkCase{"second URL of a list", {"lumivora://khac?ve=one", "lumivora://dang-nhap?ve=two"}, "two"},
        LinkCase{"first valid URL wins", {"lumivora://dang-nhap?ve=one", "lumivora://dang-nhap?ve=two"}, "one"},
        LinkCase{"host in capitals", {"lumivora://DANG-NHAP?ve=tok"}, std::nullopt},
        LinkCase{"scheme in capitals", {"LUMIVORA://dang-nhap?ve=tok"}, "tok"},
        LinkCase{"other scheme", {"https://dang-nhap?ve=tok"}, std::nullopt},
        LinkCase{"no host", {"lumivora:dang-nhap?ve=tok"}, std::nullopt},
        LinkCase{"no query", {"lumivora://dang-nhap#ve=tok"}, std::nullopt},
        LinkCase{"path and fragment are not looked at", {"lumivora://dang-nhap/a/b?ve=tok#x"}, "tok"},
        LinkCase{"no ve at all", {"lumivora://dang-nhap?vé=tok&v=tok"}, std::nullopt},
        LinkCase{"empty list", {}, std::nullopt}));

// Trailing slashes are dropped before the finishing path is appended. A base with its own path
// ("/lv/") keeps that path in front of it.
TEST(LoginFinishUrl, DropsTrailingSlashesOfTheBase) {
    for (const char* base : {"https://hoc.lumivora.vn", "https://hoc.lumivora.vn/", "https://hoc.lumivora.vn///"}) {
        auto url = login_finish_url("tok", service_at(base));
        ASSERT_TRUE(url.has_value()) << base;
        EXPECT_EQ(url->href(), "https://hoc.lumivora.vn/dang-nhap-app/nhan?ve=tok") << base;
    }
    auto nested = login_finish_url("tok", service_at("http://127.0.0.1:8080/lv/"));
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->href(), "http://127.0.0.1:8080/lv/dang-nhap-app/nhan?ve=tok");
}

TEST(LoginFinishUrl, KeepsTheAddressAsConfigured) {
    // Written with its default port and capitals, the service's address
    // still leads to its own finishing page.
    auto url = login_url_from_deep_link(parse_all({"lumivora://dang-nhap?ve=tok"}),
                                        service_at("https://HOC.lumivora.vn:443/"));
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), std::string(kFinish) + "tok");
}

struct PayloadCase {
    const char* payload;
    int urls;  // -1: the payload is ignored
};

// Quotes make empty and whitespace-only payloads visible in failure output.
std::ostream& operator<<(std::ostream& os, const PayloadCase& c) { return os << '\'' << c.payload << '\''; }

class DeepLinkPayload : public testing::TestWithParam<PayloadCase> {};

// A list is returned only when the whole payload is a JSON array of strings that each parse as a
// URL. Any other payload gives nothing, never a partial list.
TEST_P(DeepLinkPayload, OnlyAnArrayOfUrlStringsIsRead) {
    const PayloadCase& c = GetParam();
    auto urls = parse_deep_link_payload(c.payload);
    if (c.urls < 0) {
        EXPECT_FALSE(urls.has_value());
    } else {
        ASSERT_TRUE(urls.has_value());
        EXPECT_EQ(static_cast<int>(urls->size()), c.urls);
    }
}

// Whitespace around the tokens is allowed, and an empty array gives zero URLs. A non-string or
// nested element, an object, an unparsable URL string, trailing text or a trailing comma, an
// unterminated array, empty input and an invalid UTF-8 byte are all ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepLinkPayload,
    testing::Values(PayloadCase{R"(["lumivora://dang-nhap?ve=a"])", 1},
                    PayloadCase{" \t\n[ \"lumivora://x\" , \"https://a.vn/\" ]\r\n ", 2},
                    PayloadCase{"[]", 0},
                    PayloadCase{R"("lumivora://dang-nhap?ve=a")", -1},
                    PayloadCase{R"([1])", -1},
                    PayloadCase{R"(["lumivora://dang-nhap?ve=a", 1])", -1},
                    PayloadCase{R"([null])", -1},
                    PayloadCase{R"([["lumivora://dang-nhap?ve=a"]])", -1},
                    PayloadCase{R"({"url": "lumivora://dang-nhap?ve=a"})", -1},
                    PayloadCase{R"(["not a url"])", -1},
                    PayloadCase{R"(["lumivora://dang-nhap?ve=a"] x)", -1},
                    PayloadCase{R"(["lumivora://dang-nhap?ve=a"],)", -1},
                    PayloadCase{R"(["lumivora://dang-nhap?ve=a")", -1},
                    PayloadCase{"", -1},
                    PayloadCase{"\xFF", -1}));

TEST(DeepLinkPayload, WhatTheServiceAnnouncesIsWhatTheHandlerReads) {
    // The first URL has another host and is skipped. The second has an uppercase scheme, and its
    // "%6F" decodes to 'o' when the "ve" value is read, giving "tok".
    auto urls = parse_all({"lumivora://khac", "LUMIVORA://dang-nhap?ve=t%6Fk&x=\"y\""});
    // The payload the platform side writes must be readable by the shell side's parser, with every
    // href unchanged.
    auto read = parse_deep_link_payload(platform::deep_link_payload(urls));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].href(), urls[0].href());
    EXPECT_EQ((*read)[1].href(), urls[1].href());
    auto finish = login_url_from_deep_link(*read, hoc());
    ASSERT_TRUE(finish.has_value());
    EXPECT_EQ(finish->href(), std::string(kFinish) + "tok");
}

}  // namespace
}  // namespace lumivora::shell
