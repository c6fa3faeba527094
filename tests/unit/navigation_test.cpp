#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumivora/platform/navigation.hpp"
#include "lumivora/platform/opener.hpp"
#include "navigation.hpp"

namespace lumivora::shell {
namespace {

using platform::DownloadFinished;
using platform::DownloadRequested;

Url url_of(std::string_view text) {
    auto url = parse_url(text);
    EXPECT_TRUE(url) << text << ": " << (url ? "" : url.error().message);
    return url ? *url : *parse_url("about:invalid");
}

// The service's address these cases are written for.
const Url& hoc() {
    static const Url url = url_of("https://hoc.lumivora.vn");
    return url;
}

struct PolicyCase {
    std::string_view url;
    bool in_app;
    NavigationDecision decision;
};

constexpr auto load = NavigationDecision::load;
constexpr auto browser = NavigationDecision::open_in_browser;

TEST(NavigationPolicy, DecisionTable) {
    const PolicyCase cases[] = {
        // The sign-in start page: exactly this path on the service origin.
        {"https://hoc.lumivora.vn/dang-nhap-app/bat-dau", true, browser},
        {"https://hoc.lumivora.vn/dang-nhap-app/bat-dau?tu=app&x=1", true, browser},
        {"https://hoc.lumivora.vn/dang-nhap-app/bat-dau#giua", true, browser},
        {"https://hoc.lumivora.vn:443/dang-nhap-app/bat-dau", true, browser},
        {"https://hoc.lumivora.vn/dang-nhap-app/bat-dau/", true, load},
        {"https://hoc.lumivora.vn/DANG-NHAP-APP/BAT-DAU", true, load},
        {"https://hoc.lumivora.vn/dang-nhap-app/bat-dau-lai", true, load},
        {"https://hoc.lumivora.vn/dang-nhap-app/bat%2Ddau", true, load},
        {"https://hoc.lumivora.vn//dang-nhap-app/bat-dau", true, load},
        {"https://hoc.lumivora.vn/dang-nhap-app/nhan?ve=abc", true, load},
        {"http://hoc.lumivora.vn/dang-nhap-app/bat-dau", false, browser},
        // The service origin: scheme, host and port, the default port written or not.
        {"https://hoc.lumivora.vn/workspace", true, load},
        {"https://hoc.lumivora.vn:443/workspace", true, load},
        {"https://HOC.Lumivora.VN/thu-vien", true, load},
        {"http://hoc.lumivora.vn/workspace", false, browser},
        {"https://hoc.lumivora.vn:8443/workspace", false, browser},
        {"https://lumivora.vn/", false, browser},
        {"https://www.hoc.lumivora.vn/", false, browser},
        // The listed domains and their subdomains, over http or https.
        {"https://vimeo.com/123", true, load},
        {"https://player.vimeo.com/video/123", true, load},
        {"https://f.vimeocdn.com/p/1.jpg", true, load},
        {"https://www.youtube.com/watch?v=x", true, load},
        {"https://www.youtube-nocookie.com/embed/x", true, load},
        {"https://i.ytimg.com/vi/x/hq.jpg", true, load},
        {"https://abcd.supabase.co/rest/v1/", true, load},
        {"https://fast.wistia.net/embed/1", true, load},
        {"https://home.wistia.com/", true, load},
        {"http://player.vimeo.com/video/1", true, load},
        {"https://PLAYER.VIMEO.COM/video/1", true, load},
        {"https://vimeo.com.evil.example/", false, browser},
        {"https://notyoutube.com/", false, browser},
        {"https://evilvimeo.com/", false, browser},
        {"https://supabase.com/", false, browser},
        // Inline content and the embedded pages.
        {"about:blank", true, load},
        {"about:srcdoc", true, load},
        {"data:text/html,<p>xin chao</p>", true, load},
        {"blob:https://hoc.lumivora.vn/1b4f-22", true, load},
        {"blob:https://evil.example/1b4f-22", true, load},
        {"lumivora-app://lumivora.localhost/index.html", true, load},
        {"http://lumivora.localhost/index.html", true, load},
        {"https://lumivora.localhost:9/x", true, load},
        // Everything else.
        {"mailto:hoi@lumivora.vn", false, browser},
        {"tel:+84123", false, browser},
        {"file:///etc/passwd", false, browser},
        {"lumivora://dang-nhap?ve=abc", false, browser},
        {"ftp://hoc.lumivora.vn/", false, browser},
        {"ws://hoc.lumivora.vn/", false, browser},
        {"https://127.0.0.1/", false, browser},
    };
    for (const auto& c : cases) {
        const Url url = url_of(c.url);
        EXPECT_EQ(is_in_app_url(url, hoc()), c.in_app) << c.url;
        EXPECT_EQ(decide_navigation(url, hoc()), c.decision) << c.url;
    }
}

TEST(NavigationPolicy, BaseWithPortAndTrailingSlash) {
    // As the app is built against the stand-in service.
    for (std::string_view text : {"http://127.0.0.1:38471", "http://127.0.0.1:38471/", "http://127.0.0.1:38471/lv/"}) {
        const Url b = url_of(text);
        EXPECT_EQ(decide_navigation(url_of("http://127.0.0.1:38471/workspace"), b), load) << text;
        EXPECT_EQ(decide_navigation(url_of("http://127.0.0.1:38471/dang-nhap-app/bat-dau?a=1"), b), browser) << text;
        EXPECT_EQ(decide_navigation(url_of("http://127.0.0.1:38472/workspace"), b), browser) << text;
        EXPECT_EQ(decide_navigation(url_of("http://127.0.0.1/workspace"), b), browser) << text;
        EXPECT_EQ(decide_navigation(url_of("http://localhost:38471/workspace"), b), browser) << text;
        EXPECT_EQ(decide_navigation(url_of("https://127.0.0.1:38471/workspace"), b), browser) << text;
    }
}

TEST(NavigationPolicy, DomainMatchNeedsTheDot) {
    struct Case {
        std::string_view host, domain;
        bool matches;
    };
    const Case cases[] = {
        {"vimeo.com", "vimeo.com", true},          {"player.vimeo.com", "vimeo.com", true},
        {"a.b.vimeo.com", "vimeo.com", true},      {"evilvimeo.com", "vimeo.com", false},
        {"vimeo.com.evil", "vimeo.com", false},    {"vimeo.co", "vimeo.com", false},
        {".vimeo.com", "vimeo.com", true},         {"com", "vimeo.com", false},
        {"", "vimeo.com", false},                  {"vimeo.com", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_matches_domain(c.host, c.domain), c.matches) << c.host << " / " << c.domain;
}

TEST(NavigationPolicy, EightBuildTimeDomains) {
    const auto& domains = in_app_domains();
    EXPECT_EQ(domains.size(), 8u);
    for (const auto& d : domains) {
        EXPECT_FALSE(d.empty());
        EXPECT_EQ(d.find(';'), std::string::npos) << d;
        // Each listed domain is in-app, whatever the service's address.
        EXPECT_TRUE(is_in_app_url(url_of("https://" + d + "/"), hoc())) << d;
        EXPECT_TRUE(is_in_app_url(url_of("https://sub." + d + "/"), hoc())) << d;
        EXPECT_FALSE(is_in_app_url(url_of("https://x" + d + "/"), hoc())) << d;
    }
}

TEST(NavigationPolicy, OnlyWebAndMailAddressesGoToTheSystem) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://example.org/", true},        {"http://example.org/", true},
        {"mailto:hoi@lumivora.vn", true},      {"file:///home/u/Downloads/x.jar", false},
        {"lumivora://dang-nhap?ve=a", false},  {"smb://server/share", false},
        {"ssh://host", false},                 {"tel:+84123", false},
    };
    for (const auto& [text, handed] : cases) EXPECT_EQ(may_hand_to_system(url_of(text)), handed) << text;
}

// What the web view hands over before any hook is asked: an address this
// parser refuses never loads, and a web address among those goes to the
// default browser (WebKit accepts some hosts that the parser does not).
TEST(NavigationPolicy, AddressesThatDoNotParseAreRefused) {
    struct Case {
        std::string_view text;
        bool parses;
        bool to_browser;
    };
    const Case cases[] = {
        {"https://hoc.lumivora.vn/workspace", true, false},
        {"https://example.org/", true, false},
        {"about:blank", true, false},
        {"data:text/html,x", true, false},
        {"mailto:hoi@lumivora.vn", true, false},
        // Web addresses: refused, and handed on.
        {"http://a|b.localhost:8080/x", false, true},
        {"http://1.2.3.4.5/", false, true},
        {"http://foo.1/", false, true},
        {"https://[::1/x", false, true},
        {"HTTPS://hoc.lumivora.vn:99999/", false, true},
        {"http://a^b/", false, true},
        // Anything else is refused and goes nowhere.
        {"", false, false},
        {"http://", false, false},
        {"https:", false, false},
        {"http://a b/", false, false},
        {"http://a\x01" "b/", false, false},
        {"ftp://[::1/", false, false},
        {"/relative/path", false, false},
        {"httpx://a|b/", false, false},
    };
    for (const auto& c : cases) {
        const auto check = platform::check_address(c.text);
        EXPECT_EQ(check.url.has_value(), c.parses) << c.text;
        EXPECT_EQ(check.to_browser, c.to_browser) << c.text;
        if (check.url) {
            EXPECT_EQ(check.url->href(), url_of(c.text).href()) << c.text;
        }
    }
}

// What leaves the application for another program. A page chooses the mail
// addresses it hands over, without a click too; mail programs have attached
// the local files an "attach" field or the like names. Field names are
// compared as mail programs read them: without case, percent-decoded.
TEST(NavigationPolicy, MailAddressesKeepOnlyTheMessageFields) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"mailto:x@example.com?attach=/etc/passwd", "mailto:x@example.com"},
        {"mailto:x@example.com?Attach=/etc/passwd&subject=Hi", "mailto:x@example.com?subject=Hi"},
        {"mailto:x@example.com?ATTACHMENT=a&file=b&x-attach=c&X-Mailer=d&from=e&reply-to=f", "mailto:x@example.com"},
        {"mailto:x@example.com?attach=/etc/passwd&attach=/etc/shadow", "mailto:x@example.com"},
        // The fields that stay keep their order, their case and their bytes.
        {"mailto:x@example.com?subject=S&attach=/a&to=y@example.com&body=B&file=/b&cc=c@example.com"
         "&bcc=d@example.com&In-Reply-To=%3Cm@example.com%3E",
         "mailto:x@example.com?subject=S&to=y@example.com&body=B&cc=c@example.com&bcc=d@example.com"
         "&In-Reply-To=%3Cm@example.com%3E"},
        {"mailto:?to=a@example.com&to=b@example.com&attach=/x&TO=c@example.com",
         "mailto:?to=a@example.com&to=b@example.com&TO=c@example.com"},
        {"mailto:hoi@lumivora.vn?subject=Ch%C3%A0o%20b%E1%BA%A1n&body=1+1%3D2",
         "mailto:hoi@lumivora.vn?subject=Ch%C3%A0o%20b%E1%BA%A1n&body=1+1%3D2"},
        // An '&' inside a value is encoded, and stays so: no field hides there.
        {"mailto:x@example.com?body=a%26attach%3D%2Fetc%2Fpasswd", "mailto:x@example.com?body=a%26attach%3D%2Fetc%2Fpasswd"},
        // Encoded names are read decoded.
        {"mailto:x@example.com?%61ttach=/etc/passwd&%41TTACH=/etc/shadow&subject=s", "mailto:x@example.com?subject=s"},
        {"mailto:x@example.com?%73ubject=s&b%6Fdy=b", "mailto:x@example.com?%73ubject=s&b%6Fdy=b"},
        {"mailto:x@example.com?%2561ttach=x", "mailto:x@example.com"},
        {"mailto:x@example.com?sub%20ject=x&subject%00=y", "mailto:x@example.com"},
        // Empty queries, empty fields and fields without a value.
        {"mailto:x@example.com", "mailto:x@example.com"},
        {"mailto:x@example.com?", "mailto:x@example.com"},
        {"mailto:x@example.com?&&subject=a&&", "mailto:x@example.com?subject=a"},
        {"mailto:x@example.com?attach&subject&=x", "mailto:x@example.com?subject"},
        {"mailto:x@example.com?attach=&subject=", "mailto:x@example.com?subject="},
        // The fragment goes: a program that reads fields up to the end of the
        // text would find one behind it.
        {"mailto:x@example.com?subject=a#&attach=/etc/passwd", "mailto:x@example.com?subject=a"},
        {"mailto:x@example.com#attach=/etc/passwd", "mailto:x@example.com"},
        // Every way of writing the scheme that the parser reads as mailto.
        {"MAILTO:x@example.com?attach=/etc/passwd", "mailto:x@example.com"},
        {"  mailto:x@example.com?attach=/etc/passwd", "mailto:x@example.com"},
        {"mai\tlto:x@example.com?att\nach=/etc/passwd", "mailto:x@example.com"},
        {"mailto://host/p?attach=/etc/passwd&cc=c", "mailto://host/p?cc=c"},
        // Other addresses go as they are.
        {"https://hoc.lumivora.vn/a?attach=/etc/passwd#x", "https://hoc.lumivora.vn/a?attach=/etc/passwd#x"},
        {"http://a|b.localhost:8080/x?attach=y", "http://a|b.localhost:8080/x?attach=y"},
    };
    for (const auto& [given, handed] : cases) EXPECT_EQ(platform::address_for_desktop(given), handed) << given;
}

TEST(DownloadEvents, OnlyASuccessfulDownloadWithAFileIsRevealed) {
    using Event = platform::DownloadEvent;
    const std::pair<Event, std::optional<std::string>> cases[] = {
        {DownloadRequested{"https://hoc.lumivora.vn/a.pdf", "/home/u/Tải xuống/a.pdf"}, std::nullopt},
        {DownloadFinished{"https://hoc.lumivora.vn/a.pdf", "/home/u/Tải xuống/a.pdf", true}, "/home/u/Tải xuống/a.pdf"},
        {DownloadFinished{"https://hoc.lumivora.vn/a.pdf", "/home/u/Tải xuống/a.pdf", false}, std::nullopt},
        {DownloadFinished{"https://hoc.lumivora.vn/a.pdf", std::nullopt, true}, std::nullopt},
        {DownloadFinished{"https://hoc.lumivora.vn/a.pdf", "", true}, std::nullopt},
    };
    for (const auto& [event, revealed] : cases) EXPECT_EQ(file_to_reveal(event), revealed);
}

}  // namespace
}  // namespace lumivora::shell
