/*
 * Compiles the text of capability rules into matchers. UrlPattern::parse splits a pattern into
 * scheme, optional authority (userinfo, host, port), path, query and fragment. It rewrites each
 * literal with the percent-encode set used for that component and hands it to compile, which cuts
 * it at every `*` into a Component of literal pieces. UrlPattern::matches then checks each field
 * of UrlParts against its Component. LabelPattern::parse turns a glob into tokens, and
 * LabelPattern::matches walks them greedily, backtracking only to the last `*`.
 */
#include "lumivora/url_pattern.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "lumivora/percent_encode_sets.hpp"

namespace lumivora {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), to_lower);
    return out;
}

// The port a special scheme leaves out of its URLs.
std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

// The index of the first of `stops` in `text` from `from` on that is not
// escaped with a backslash, or text.size().
size_t find_unescaped(std::string_view text, std::string_view stops, size_t from = 0) {
    for (size_t i = from; i < text.size(); ++i) {
        // A backslash skips the character after it, so "\?" is never a stop. A trailing backslash
        // just ends the scan.
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (stops.find(text[i]) != std::string_view::npos) return i;
    }
    return text.size();
}

// A literal in the pattern is written the way the URL parser writes its
// component, with the parser's own percent-encode set, so that it compares
// with the parser's serialisation. The scheme and the host are compared as
// they are (no set).
using Encoding = std::optional<PercentEncodeSet>;

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool encoded(unsigned char byte, Encoding encoding) { return encoding && in_percent_encode_set(byte, *encoding); }

void append_canonical(std::string& out, char c, Encoding encoding) {
    auto byte = static_cast<unsigned char>(c);
    if (!encoded(byte, encoding)) {
        out.push_back(c);
        return;
    }
    char hex[4];
    // Writes '%' followed by two upper-case hex digits; a space in the path set becomes "%20". hex
    // holds those three characters and the terminator.
    std::snprintf(hex, sizeof hex, "%%%02X", byte);
    out += hex;
}

// The URL parser resolves "." and ".." path segments (also written with
// %2e), so a pattern path holding one would never match anything.
bool has_dot_segment(std::string_view path) {
    size_t start = 0;
    for (;;) {
        // find returns npos for the last segment, and min turns that into the end of the path.
        size_t end = std::min(path.find('/', start), path.size());
        std::string segment;
        for (size_t i = start; i < end; ++i) {
            // An escape is dropped and the escaped character kept, then lower-cased, so "\." and
            // "%2E" are caught like "." and "%2e".
            if (path[i] == '\\' && i + 1 < end) ++i;
            segment.push_back(to_lower(path[i]));
        }
        // The leading '/' yields an empty first segment, which is harmless. "/a/../b" is caught at
        // its third segment.
        if (segment == "." || segment == ".." || segment == "%2e" || segment == ".%2e" || segment == "%2e." ||
            segment == "%2e%2e") {
            return true;
        }
        if (end == path.size()) return false;
        start = end + 1;
    }
}

Error pattern_error(std::string_view pattern, std::string_view why) {
    return Error{"invalid URL pattern '" + std::string(pattern) + "': " + std::string(why)};
}

// Compiles one component: literal text with `*` wildcards and `\` escapes.
Result<UrlPattern::Component> compile(std::string_view pattern, std::string_view text, Encoding encoding) {
    // Every pattern starts with one piece, and each `*` opens another. So "a*b" gives {"a", "b"},
    // "*" gives {"", ""} (the same as any()), and "" gives {""}, which matches only the empty
    // string.
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            if (i + 1 == text.size()) return pattern_error(pattern, "a trailing backslash");
            // An escaped character is always literal, `*` included, but it still goes through the
            // component's encoding.
            append_canonical(pieces.back(), text[++i], encoding);
            continue;
        }
        if (c == '*') {
            pieces.emplace_back();
            continue;
        }
        if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?') {
            return pattern_error(pattern, std::string("unsupported pattern syntax '") + c + "'");
        }
        // A ':' counts as a named group only when a name character follows, so "a:1" or a trailing
        // ':' stays literal.
        if (c == ':' && i + 1 < text.size() && (is_alpha(text[i + 1]) || text[i + 1] == '_' || text[i + 1] == '$')) {
            return pattern_error(pattern, "named groups are not supported");
        }
        append_canonical(pieces.back(), c, encoding);
    }
    return UrlPattern::Component(std::move(pieces));
}

}  // namespace

bool UrlPattern::Component::matches(std::string_view value) const {
    // With no wildcard, the value must equal the single piece exactly.
    if (pieces_.size() == 1) return value == pieces_[0];
    const std::string& first = pieces_.front();
    const std::string& last = pieces_.back();
    // This length check keeps the first and last pieces from overlapping. For pieces {"ab", "ba"},
    // the value "aba" starts and ends right but is refused.
    if (value.size() < first.size() + last.size()) return false;
    if (!value.starts_with(first) || !value.ends_with(last)) return false;
    // With `*` as the only wildcard, taking each middle piece at its
    // leftmost place never loses a match.
    size_t pos = first.size();
    const size_t end = value.size() - last.size();
    for (size_t i = 1; i + 1 < pieces_.size(); ++i) {
        const std::string& piece = pieces_[i];
        if (piece.empty()) continue;
        // The search is cut at `end`, so a middle piece cannot use characters that belong to the
        // last piece.
        size_t found = value.substr(0, end).find(piece, pos);
        if (found == std::string_view::npos) return false;
        pos = found + piece.size();
    }
    return true;
}

std::string UrlPattern::Component::describe() const {
    std::string out;
    for (size_t i = 0; i < pieces_.size(); ++i) {
        if (i > 0) out.push_back('*');
        out += pieces_[i];
    }
    return out;
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
    UrlPattern pattern;
    pattern.text_ = std::string(text);

    size_t scheme_end = 0;
    // '*' is accepted among the scheme characters so that a wildcard scheme such as "*://host/"
    // can be written.
    while (scheme_end < text.size() &&
           (is_alpha(text[scheme_end]) || is_digit(text[scheme_end]) || text[scheme_end] == '+' ||
            text[scheme_end] == '-' || text[scheme_end] == '.' || text[scheme_end] == '*')) {
        ++scheme_end;
    }
    if (scheme_end == 0 || scheme_end == text.size() || text[scheme_end] != ':') {
        return pattern_error(text, "no scheme (a pattern without a base address needs one)");
    }
    // The scheme is lower-cased before it is compiled, and the special checks below use that
    // lower-cased copy.
    const std::string scheme = lowered(text.substr(0, scheme_end));
    auto protocol = compile(text, scheme, std::nullopt);
    if (!protocol) return protocol.error();
    pattern.protocol_ = std::move(*protocol);

    std::string_view rest = text.substr(scheme_end + 1);
    const bool special = is_special_scheme(scheme);
    // A scheme the parser does not know, followed by no '/', makes an
    // opaque path ("mailto:…"), which keeps more characters as they are.
    const bool opaque_path = !special && !rest.starts_with('/');
    std::string_view hostname, port;
    bool has_port = false;
    // Without "//" there is no authority. The host then stays empty and compiles to a component
    // that matches only an empty host.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t authority_end = find_unescaped(rest, "/?#");
        std::string_view authority = rest.substr(0, authority_end);
        rest.remove_prefix(authority_end);

        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            size_t colon = find_unescaped(userinfo, ":");
            auto username = compile(text, userinfo.substr(0, colon), PercentEncodeSet::userinfo);
            if (!username) return username.error();
            pattern.username_ = std::move(*username);
            if (colon < userinfo.size()) {
                auto password = compile(text, userinfo.substr(colon + 1), PercentEncodeSet::userinfo);
                if (!password) return password.error();
                pattern.password_ = std::move(*password);
            }
        }

        size_t host_end = 0;
        // A bracketed IPv6 host runs up to and including ']', so its colons are not taken as the
        // port separator.
        if (authority.starts_with("[")) {
            host_end = authority.find(']');
            if (host_end == std::string_view::npos) return pattern_error(text, "an unclosed '[' in the host");
            ++host_end;
        } else {
            host_end = find_unescaped(authority, ":");
        }
        hostname = authority.substr(0, host_end);
        if (host_end < authority.size()) {
            // After ']' only ':' may follow, as in "[::1]:8080".
            if (authority[host_end] != ':') return pattern_error(text, "unexpected text after the host");
            has_port = true;
            port = authority.substr(host_end + 1);
        }
    }
    for (char c : hostname) {
        if (static_cast<unsigned char>(c) >= 0x80) return pattern_error(text, "the host must be written in ASCII");
    }
    // The parser lower-cases the hosts of special schemes only; another
    // scheme's host is kept as written.
    const bool host_keeps_case = !special && scheme.find('*') == std::string::npos;
    auto host = compile(text, host_keeps_case ? std::string(hostname) : lowered(hostname), std::nullopt);
    if (!host) return host.error();
    pattern.hostname_ = std::move(*host);

    if (has_port && port != "*") {
        // The length check runs first, so stoul cannot overflow, and the digits check keeps it
        // from throwing. An empty port ("host:") passes both and is treated like a missing one.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit) ||
            (!port.empty() && std::stoul(std::string(port)) > 65535)) {
            return pattern_error(text, "the port is not a number from 0 to 65535");
        }
        // Like the URL parser: no leading zeros, and the default port left out.
        std::string number = port.empty() ? "" : std::to_string(std::stoul(std::string(port)));
        if (number == default_port(scheme)) number.clear();
        pattern.port_ = Component::exactly(std::move(number));
    } else if (has_port) {
        pattern.port_ = Component::any();
    } else {
        // With no port written, the pattern matches only URLs whose port field is empty, that is,
        // on the scheme's default port.
        pattern.port_ = Component::exactly("");
    }

    size_t path_end = find_unescaped(rest, "?#");
    std::string_view path = rest.substr(0, path_end);
    rest.remove_prefix(path_end);
    std::string_view query, fragment;
    if (rest.starts_with("?")) {
        // The search for '#' starts at 1 to step over the '?'. The query is what lies between, so
        // its length is query_end - 1.
        size_t query_end = find_unescaped(rest, "#", 1);
        query = rest.substr(1, query_end - 1);
        rest.remove_prefix(query_end);
    }
    if (rest.starts_with("#")) fragment = rest.substr(1);

    if (!opaque_path && has_dot_segment(path)) return pattern_error(text, "a \".\" or \"..\" path segment");
    // An empty or "/" path leaves pathname_ as any().
    if (!path.empty() && path != "/") {
        // An opaque path is encoded with c0_control, which adds no characters beyond the bytes
        // outside 0x20..0x7E that every set encodes.
        auto compiled = compile(text, path, opaque_path ? PercentEncodeSet::c0_control : PercentEncodeSet::path);
        if (!compiled) return compiled.error();
        pattern.pathname_ = std::move(*compiled);
    }
    if (!query.empty()) {
        // Special schemes also encode '\'' in the query.
        auto compiled = compile(text, query, special ? PercentEncodeSet::special_query : PercentEncodeSet::query);
        if (!compiled) return compiled.error();
        pattern.search_ = std::move(*compiled);
    }
    if (!fragment.empty()) {
        auto compiled = compile(text, fragment, PercentEncodeSet::fragment);
        if (!compiled) return compiled.error();
        pattern.hash_ = std::move(*compiled);
    }
    return pattern;
}

bool UrlPattern::matches(const UrlParts& url) const {
    // All eight components must match; none of the checks depends on another.
    return protocol_.matches(url.protocol) && hostname_.matches(url.hostname) && port_.matches(url.port) &&
           pathname_.matches(url.pathname) && search_.matches(url.search) && hash_.matches(url.hash) &&
           username_.matches(url.username) && password_.matches(url.password);
}

Result<LabelPattern> LabelPattern::parse(std::string_view text) {
    LabelPattern pattern;
    pattern.text_ = std::string(text);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Each token starts as a literal of the current character and is changed below if that
        // character is special.
        Token token{Token::literal, c, false, {}};
        if (c == '*') {
            token.kind = Token::any_run;
        } else if (c == '?') {
            token.kind = Token::any_char;
        } else if (c == '[') {
            token.kind = Token::set;
            size_t j = i + 1;
            if (j < text.size() && text[j] == '!') {
                token.negated = true;
                ++j;
            }
            // A ']' right after the opening bracket is a member, not the end.
            bool first = true;
            while (j < text.size() && (first || text[j] != ']')) {
                first = false;
                char low = text[j];
                // A '-' counts as a range only when a character other than ']' follows it. So
                // "[a-]" holds 'a' and '-', and "[-a]" holds '-' and 'a'.
                if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
                    char high = text[j + 2];
                    if (high < low) return Error{"invalid label pattern '" + std::string(text) + "': a reversed range"};
                    token.ranges.emplace_back(low, high);
                    j += 3;
                } else {
                    token.ranges.emplace_back(low, low);
                    ++j;
                }
            }
            if (j >= text.size()) return Error{"invalid label pattern '" + std::string(text) + "': an unclosed '['"};
            // i now points at the closing ']', and the loop's ++i steps past it.
            i = j;
        }
        pattern.tokens_.push_back(std::move(token));
    }
    // True for "*", "**" and so on. An empty pattern has no tokens, so it only matches an empty
    // label.
    pattern.match_all_ = !pattern.tokens_.empty() && std::all_of(pattern.tokens_.begin(), pattern.tokens_.end(),
                                                                 [](const Token& t) { return t.kind == Token::any_run; });
    return pattern;
}

bool LabelPattern::matches(std::string_view label) const {
    if (match_all_) return true;
    auto single = [](const Token& t, char c) {
        switch (t.kind) {
            case Token::literal: return t.c == c;
            case Token::any_char: return true;
            case Token::set: {
                bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                      [c](const auto& r) { return c >= r.first && c <= r.second; });
                return in != t.negated;
            }
            // Never reached in practice, because the loop below deals with `*` before it calls
            // single.
            case Token::any_run: return false;
        }
        return false;
    };
    // Greedy matching with one back-track point: the last `*` seen.
    const size_t n = tokens_.size();
    size_t t = 0, i = 0;
    size_t star = n, star_i = 0;
    // On a mismatch, the last `*` takes one more character and matching resumes after it. For
    // example, "a*b" on "axb": 'a' matches, the star records i=1, 'b' fails on 'x', so the star
    // takes 'x' and 'b' then matches at i=2.
    while (i < label.size()) {
        if (t < n && tokens_[t].kind == Token::any_run) {
            star = t++;
            star_i = i;
        } else if (t < n && single(tokens_[t], label[i])) {
            ++t;
            ++i;
        } else if (star < n) {
            t = star + 1;
            i = ++star_i;
        } else {
            return false;
        }
    }
    while (t < n && tokens_[t].kind == Token::any_run) ++t;
    return t == n;
}

}  // namespace lumivora
