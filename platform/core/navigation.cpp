#include "lumivora/platform/navigation.hpp"

namespace lumivora::platform {

namespace {

// `text` is `prefix` (lower case) and more, in any case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The web view writes addresses in their ASCII form; anything else (a space,
// a control character, a byte above ASCII) is not handed to another program.
bool is_plain_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

}  // namespace

AddressCheck check_address(std::string_view text) {
    auto url = parse_url(text);
    if (url) return AddressCheck{std::move(*url), false};
    // Refused whatever it is. Only an absolute web address goes on to the
    // browser: what the browser makes of a host this parser refuses is the
    // browser's concern, and it never comes back into the application.
    const bool web = starts_with_ascii_ci(text, "http://") || starts_with_ascii_ci(text, "https://");
    return AddressCheck{std::nullopt, web && is_plain_ascii(text)};
}

}  // namespace lumivora::platform
