#pragma once
// The two pattern kinds of capability rules: URL patterns that say which
// remote pages a rule covers, and glob patterns over window and web-view
// labels. Both are compiled once, when a rule is added, so that deciding a
// request only matches.

#include <string>
#include <string_view>
#include <vector>

#include "lumivora/result.hpp"

namespace lumivora {

// A page address split the way URL patterns look at it: the components as
// the URL parser serialises them, without their delimiters (scheme without
// ':', query without '?', fragment without '#'; port empty when it is the
// scheme's default). The views borrow from the caller's parsed URL.
struct UrlParts {
    std::string_view protocol;
    std::string_view username;
    std::string_view password;
    std::string_view hostname;
    std::string_view port;
    std::string_view pathname;
    std::string_view search;
    std::string_view hash;
};

// A URL pattern in the constructor-string form of the WHATWG URL Pattern
// standard, without a base address: "scheme://host[:port]/path[?query][#hash]".
// Each component is literal text with `*` wildcards (any run of characters,
// '/' included) and `\` escapes; the named groups, regular-expression groups
// and modifiers of the full standard are refused rather than misread, and so
// is a "." or ".." path segment, which the URL parser resolves away.
// A missing username or password matches anything, a missing port only the
// scheme's default port; a missing, empty or "/" path and a missing or empty
// query or fragment match anything.
class UrlPattern {
public:
    static Result<UrlPattern> parse(std::string_view text);

    bool matches(const UrlParts& url) const;
    const std::string& text() const { return text_; }

    // A component compiled into the literal pieces between its wildcards.
    class Component {
    public:
        static Component any() { return Component({"", ""}); }
        static Component exactly(std::string text) { return Component({std::move(text)}); }
        explicit Component(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
        bool matches(std::string_view value) const;
        // The pattern text again, `*` for each wildcard (for messages and tests).
        std::string describe() const;

    private:
        std::vector<std::string> pieces_;  // wildcard between each two pieces
    };

    const Component& protocol() const { return protocol_; }
    const Component& username() const { return username_; }
    const Component& password() const { return password_; }
    const Component& hostname() const { return hostname_; }
    const Component& port() const { return port_; }
    const Component& pathname() const { return pathname_; }
    const Component& search() const { return search_; }
    const Component& hash() const { return hash_; }

private:
    UrlPattern() = default;

    std::string text_;
    Component protocol_ = Component::any(), username_ = Component::any(), password_ = Component::any(),
              hostname_ = Component::any(), port_ = Component::any(), pathname_ = Component::any(),
              search_ = Component::any(), hash_ = Component::any();
};

// A glob over labels: `*` matches any run of characters, `?` one character,
// `[abc]`, `[a-z]` and `[!abc]` one character of (or not of) a set; a
// bracket set is also how a literal `*`, `?` or `[` is written. Labels are
// ASCII, so characters are bytes.
class LabelPattern {
public:
    static Result<LabelPattern> parse(std::string_view text);

    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

private:
    struct Token {
        enum Kind { literal, any_char, any_run, set } kind;
        char c = 0;
        bool negated = false;
        std::vector<std::pair<char, char>> ranges;
    };

    std::string text_;
    std::vector<Token> tokens_;
    bool match_all_ = false;  // the pattern "*", by far the most common one
};

}  // namespace lumivora
