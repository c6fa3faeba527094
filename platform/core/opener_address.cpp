// What an address becomes on its way to another program.

#include <algorithm>
#include <array>

#include "lumivora/platform/opener.hpp"
#include "lumivora/url.hpp"

namespace lumivora::platform {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// The scheme GIO picks the handler by: letters, digits, '+', '-' and '.'
// from a letter at the very start up to the first ':', any case.
std::optional<std::string> desktop_scheme(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_letter(scheme.front())) return std::nullopt;
    for (char c : scheme) {
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return ascii_lowered(scheme);
}

// The header fields mail programs read as the message's text or its
// recipients. Others are not harmless: mail programs have attached the local
// files named by "attach" and the like, and a page chooses the address.
constexpr std::array<std::string_view, 6> mail_fields{"to", "cc", "bcc", "subject", "body", "in-reply-to"};

// Header names are compared without case, and after percent-decoding, as the
// mail programs decode them: "%61ttach" is "attach".
bool is_mail_field(std::string_view field) {
    const std::string name = ascii_lowered(percent_decode(field.substr(0, field.find('='))));
    return std::find(mail_fields.begin(), mail_fields.end(), name) != mail_fields.end();
}

// The address with only the mail fields of its query, each as it was written
// and in its place. The fragment goes: a mail address has no use for one, and
// a program that reads the fields up to the end of the text would take
// "#&attach=…" for a field.
std::string mail_address_for_desktop(const Url& url) {
    const std::string& href = url.href();
    const auto query = url.query();
    const auto fragment = url.fragment();
    size_t before_query = href.size();
    if (fragment) before_query -= fragment->size() + 1;
    if (query) before_query -= query->size() + 1;
    std::string out = href.substr(0, before_query);
    if (!query) return out;

    char separator = '?';
    std::string_view rest = *query;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('&'), rest.size());
        const std::string_view field = rest.substr(0, end);
        if (!field.empty() && is_mail_field(field)) {
            out += separator;
            out += field;
            separator = '&';
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return out;
}

}  // namespace

std::optional<std::string> address_for_desktop(std::string_view url) {
    if (auto parsed = parse_url(url)) {
        if (parsed->scheme() == "mailto") return mail_address_for_desktop(*parsed);
        return std::string(url);
    }
    // Text the parser refuses goes as it is (a web address whose host only
    // the browser can read), unless the desktop would take it for a mail
    // address whose fields could not be checked.
    if (desktop_scheme(url) == "mailto") return std::nullopt;
    return std::string(url);
}

}  // namespace lumivora::platform
