// The deep-link service's reading of its settings and of launch arguments.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumivora/app_context.hpp"
#include "lumivora/embedded_assets.hpp"
#include "lumivora/platform/deep_link.hpp"

namespace lumivora::platform {
namespace {

// The settings are built from the embedded configuration, so this reads the scheme list the
// application actually ships with.
TEST(DeepLinkSchemes, TheApplicationsSettingsDeclareLumivora) {
    AppContext context = build_app_context(EmbeddedAssets(generated_asset_table())).value();
    auto schemes = deep_link_schemes(context.config.plugins.find("deep-link"));
    ASSERT_TRUE(schemes.ok()) << schemes.error().message;
    EXPECT_EQ(*schemes, std::vector<std::string>{"lumivora"});
}

TEST(DeepLinkSchemes, ReadsTheDesktopSchemesOrFails) {
    struct Case {
        const char* settings;
        bool ok;
        std::vector<std::string> schemes;
    };
    // Scheme names are lowercased ("LumiVora2" gives "lumivora2"). A missing "desktop" or
    // "schemes" gives an empty list. A non-array, a non-string or empty element, a non-object
    // "desktop", or top-level settings that are not an object all fail.
    const Case cases[] = {
        {R"({"desktop": {"schemes": ["lumivora", "LumiVora2"]}})", true, {"lumivora", "lumivora2"}},
        {R"({"desktop": {"schemes": []}})", true, {}},
        {R"({})", true, {}},
        {R"({"desktop": {}})", true, {}},
        {R"({"desktop": {"schemes": "lumivora"}})", false, {}},
        {R"({"desktop": {"schemes": [1]}})", false, {}},
        {R"({"desktop": {"schemes": [""]}})", false, {}},
        {R"({"desktop": ["lumivora"]})", false, {}},
        {R"(["lumivora"])", false, {}},
    };
    for (const auto& c : cases) {
        Json settings = Json::parse(c.settings);
        auto schemes = deep_link_schemes(&settings);
        ASSERT_EQ(schemes.ok(), c.ok) << c.settings;
        if (c.ok) {
            EXPECT_EQ(*schemes, c.schemes) << c.settings;
        }
    }
    // Absent settings are not an error: they simply give no schemes.
    auto none = deep_link_schemes(nullptr);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST(DeepLinkUrls, KeepsTheArgumentsThatAreUrlsOfTheSchemesInOrder) {
    // Kept, in order: the lowercase link, the uppercase-scheme link and the opaque
    // "lumivora:opaque". Dropped: the flag, the relative path, the https address, the empty string
    // and the unparsable "[bad".
    const std::vector<std::string> arguments = {
        "lumivora://dang-nhap?ve=a", "--flag", "relative/path", "https://hoc.lumivora.vn/",
        "LUMIVORA://dang-nhap?ve=b", "lumivora:opaque", "", "lumivora://[bad",
    };
    auto urls = deep_link_urls(arguments, {"lumivora"});
    std::vector<std::string> hrefs;
    for (const auto& url : urls) hrefs.push_back(url.href());
    // The uppercase scheme comes back lowercased in href.
    EXPECT_EQ(hrefs, (std::vector<std::string>{"lumivora://dang-nhap?ve=a", "lumivora://dang-nhap?ve=b",
                                               "lumivora:opaque"}));
    // With no schemes, no argument qualifies.
    EXPECT_TRUE(deep_link_urls(arguments, {}).empty());
}

TEST(DeepLinkPayload, IsAJsonArrayOfTheSerialisedUrls) {
    std::vector<Url> urls;
    // The quote in the path is percent-encoded to %22 when the URL is parsed, so the payload
    // carries it without any JSON escape.
    for (const char* text : {"lumivora://dang-nhap?ve=a", "lumivora://x/\"q\""}) urls.push_back(*parse_url(text));
    EXPECT_EQ(deep_link_payload(urls), R"(["lumivora://dang-nhap?ve=a","lumivora://x/%22q%22"])");
    // The payload has no spaces, and an empty list gives "[]".
    EXPECT_EQ(deep_link_payload({}), "[]");
}

}  // namespace
}  // namespace lumivora::platform
