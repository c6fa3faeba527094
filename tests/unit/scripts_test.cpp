#include <gtest/gtest.h>

#include "scripts.hpp"
#include "windows.hpp"

namespace lumivora::shell {
namespace {

TEST(ScriptStringLiteral, QuotesEveryKindOfCharacter) {
    struct Case {
        std::string_view text;
        std::string_view literal;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"", R"("")"},
        {"https://hoc.lumivora.vn", R"("https://hoc.lumivora.vn")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"it's", R"("it's")"},  // the apostrophe is copied
        {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
        {"nul\0x"sv, R"("nul\0x")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"Tiếng Việt — ổn…", R"("Tiếng Việt — ổn…")"},  // precomposed letters stay
        {"e\xcc\x81", R"("e\u{301}")"},                     // a combining accent is escaped
        {"\xe2\x80\x8b|\xe2\x80\xa8|\xc2\xa0| ", R"("\u{200b}|\u{2028}|\u{a0}| ")"},
        {"\xee\x80\x80", R"("\u{e000}")"},  // private use
        {"😀", R"("😀")"},
        {"\xff", "\"\xef\xbf\xbd\""},  // an invalid byte becomes U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(script_string_literal(c.text), c.literal) << c.text;
    }
}

// What the service's pages see of base_url_script() and
// desktop_marker_script() (window.__LUMIVORA_URL, data-shell, data-os, the
// root replaced by /workspace) is checked end to end in test_startup.py.

TEST(PageScripts, TitleBarColourScriptKeepsItsContract) {
    const std::string script = title_bar_colour_script();
    for (const char* piece : {"--khung", "data-thanh-rieng", "lv-thanh-rieng",
                              "html[data-thanh-rieng] [data-lv-goc-trai]{padding-top:0!important}",
                              "plugin:window|set_background_color", "DOMContentLoaded", "\"data-theme\""}) {
        EXPECT_NE(script.find(piece), std::string::npos) << piece;
    }
}

TEST(WindowLabels, MainFirstThenNumbered) {
    EXPECT_EQ(window_label_for(0), "main");
    EXPECT_EQ(window_label_for(1), "lumivora-1");
    EXPECT_EQ(window_label_for(42), "lumivora-42");
    // One process-wide counter: consecutive calls never repeat a label, and
    // the numbers keep rising whatever happened to the window built with one.
    std::string first = next_window_label();
    std::string second = next_window_label();
    EXPECT_NE(first, second);
    EXPECT_TRUE(second.starts_with("lumivora-"));
}

TEST(MediaCapture, OnlyTheServiceOriginMayUseCameraAndMicrophone) {
    auto base = parse_url("https://hoc.lumivora.vn");
    auto same = parse_url("https://hoc.lumivora.vn:443/sprechen?bai=1");
    auto other = parse_url("https://evil.example/sprechen");
    auto other_port = parse_url("https://hoc.lumivora.vn:8443/sprechen");
    auto asset = parse_url("lumivora-app://lumivora.localhost/index.html");
    ASSERT_TRUE(base && same && other && other_port && asset);
    EXPECT_TRUE(allow_media_capture(*same, *base));
    EXPECT_FALSE(allow_media_capture(*other, *base));
    EXPECT_FALSE(allow_media_capture(*other_port, *base));
    EXPECT_FALSE(allow_media_capture(*asset, *base));
}

}  // namespace
}  // namespace lumivora::shell
