// URL parsing without and with a base. Input: "<input>" alone, and also
// "<base>\n<input>". Whatever parses must serialise to a text that parses
// again to the same serialisation, and its components must be readable.

#include "fuzz_support.hpp"
#include "lumivora/url.hpp"

using namespace lumivora;

namespace {

void check_round_trip(const Url& url) {
    auto again = parse_url(url.href());
    fuzz::check(again.ok(), "a serialised URL does not parse again", url.href());
    fuzz::check(again->href() == url.href(), "a serialised URL parses to another text",
                url.href() + " -> " + again->href());
    // Every accessor reads within the serialisation.
    (void)url.scheme(), (void)url.username(), (void)url.password(), (void)url.host(), (void)url.port();
    (void)url.port_or_default(), (void)url.path(), (void)url.query(), (void)url.fragment();
    (void)url.query_pairs();
    Origin origin = url.origin();
    fuzz::check(origin.opaque || !(origin.serialize().empty()), "an origin without a text", url.href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    if (auto url = parse_url(text)) check_round_trip(*url);

    auto parts = fuzz::fields(text, 2);
    if (auto base = parse_url(parts[0])) {
        if (auto url = parse_url(parts[1], &*base)) check_round_trip(*url);
    }
    (void)percent_decode(text);
    (void)parse_urlencoded(text);
    return 0;
}
