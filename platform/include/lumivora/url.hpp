#pragma once
// WHATWG URL parsing and serialisation (the URL Living Standard), with IDNA
// through ICU's UTS #46 processing. Every part of the shell that looks at a
// URL parses it here, so that the navigation policy, the deep-link checks and
// the window shell agree on what a URL's scheme, host and origin are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumivora/result.hpp"

namespace lumivora {

// An origin as the URL standard defines it: a (scheme, host, port) tuple, or
// an opaque origin, which is equal to nothing, not even to itself.
struct Origin {
    bool opaque = true;
    std::string scheme;
    std::string host;                // serialised host, ASCII form
    std::optional<uint16_t> port;    // absent when the scheme's default

    // "scheme://host[:port]", or "null" when opaque.
    std::string serialize() const;
    friend bool operator==(const Origin& a, const Origin& b);
};

class Url {
public:
    // The full serialisation ("href").
    const std::string& href() const { return href_; }

    // Lower-case scheme without the trailing ':'.
    std::string_view scheme() const;
    std::string_view username() const;
    std::string_view password() const;
    // Serialised host (ASCII, IPv6 in brackets); absent when the URL has none.
    std::optional<std::string_view> host() const;
    // The port written in the URL, absent when none or when it is the
    // scheme's default.
    std::optional<uint16_t> port() const;
    // The written port, else the special scheme's default port.
    std::optional<uint16_t> port_or_default() const;
    // Serialised path ("/a/b", or the opaque path of "mailto:x@y").
    std::string_view path() const;
    // Without the leading '?' / '#'; absent when the URL has none (an empty
    // query "?" is present and empty).
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    bool is_special() const;
    bool has_opaque_path() const { return opaque_path_; }
    Origin origin() const;

    // The query as application/x-www-form-urlencoded pairs, decoded.
    std::vector<std::pair<std::string, std::string>> query_pairs() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

    // Offsets into href_; filled by the parser.
    struct Components {
        uint32_t scheme_end = 0;       // index of ':'
        uint32_t username_begin = 0, username_end = 0;
        uint32_t password_begin = 0, password_end = 0;
        uint32_t host_begin = 0, host_end = 0;
        bool has_host = false;
        std::optional<uint16_t> port;
        uint32_t path_begin = 0, path_end = 0;
        std::optional<uint32_t> query_begin;     // index after '?'
        std::optional<uint32_t> fragment_begin;  // index after '#'
    };
    Url(std::string href, Components c, bool opaque_path)
        : href_(std::move(href)), c_(c), opaque_path_(opaque_path) {}

private:
    std::string href_;
    Components c_;
    bool opaque_path_ = false;
};

// Parses `input` against an optional base URL. The error text describes the
// first validation failure that made parsing fail (for example
// "relative URL without a base").
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Percent-decoding of bytes: "%41" becomes "A"; a '%' not followed by two hex
// digits is kept as it is.
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded parsing: split at '&', empty pieces
// skipped, each piece split at its first '=', '+' read as a space, both sides
// percent-decoded and then decoded as UTF-8 with U+FFFD for invalid bytes.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input);

}  // namespace lumivora
