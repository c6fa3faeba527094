#pragma once
// The URL standard's percent-encode sets. The URL parser (platform/url)
// encodes each component with them, and the URL patterns (config) write their
// literals with them so that a literal compares with the parser's
// serialisation. They live here, where both can reach them, so that the two
// cannot drift apart.

namespace lumivora {

enum class PercentEncodeSet { c0_control, fragment, query, special_query, path, userinfo };

constexpr bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set) {
    if (byte < 0x20 || byte > 0x7E) return true;
    const bool query = byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>';
    const bool path = query || byte == '?' || byte == '^' || byte == '`' || byte == '{' || byte == '}';
    switch (set) {
        case PercentEncodeSet::c0_control: return false;
        case PercentEncodeSet::fragment: return byte == ' ' || byte == '"' || byte == '<' || byte == '>' || byte == '`';
        case PercentEncodeSet::query: return query;
        case PercentEncodeSet::special_query: return query || byte == '\'';
        case PercentEncodeSet::path: return path;
        case PercentEncodeSet::userinfo:
            return path || byte == '/' || byte == ':' || byte == ';' || byte == '=' || byte == '@' ||
                   (byte >= '[' && byte <= '^') || byte == '|';
    }
    return false;
}

}  // namespace lumivora
