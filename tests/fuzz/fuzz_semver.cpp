// SemVer parsing and ordering. Input: "<a>\n<b>\n<c>". A parsed version
// writes back to a text that parses to the same version; the ordering agrees
// with equality, is antisymmetric and transitive; identifiers rebuilt from
// their text are equal to them.

#include <compare>

#include "fuzz_support.hpp"
#include "lumivora/semver.hpp"

using namespace lumivora;

namespace {

void check_version(const Version& v) {
    const std::string text = to_string(v);
    auto again = parse_version(text);
    fuzz::check(again.ok(), "a written version does not parse", text);
    fuzz::check(*again == v, "a written version parses to another one", text);
    fuzz::check(to_string(*again) == text, "a written version is written differently again", text);
    for (const auto* list : {&v.pre, &v.build}) {
        for (const Identifier& id : *list) {
            fuzz::check(Identifier(id.text()) == id, "an identifier differs from one made from its text", id.text());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::fields(fuzz::as_text(data, size), 3);
    auto a = parse_version(parts[0]);
    auto b = parse_version(parts[1]);
    auto c = parse_version(parts[2]);
    if (a) check_version(*a);
    if (b) check_version(*b);
    if (c) check_version(*c);
    if (a && b && c && *a <= *b && *b <= *c) fuzz::check(*a <= *c, "the ordering is not transitive");
    if (a && b) {
        const auto ab = *a <=> *b;
        const auto ba = *b <=> *a;
        fuzz::check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "the ordering is not antisymmetric");
        fuzz::check((ab == 0) == (*a == *b), "the ordering disagrees with equality");
        fuzz::check((*a == *b) == (to_string(*a) == to_string(*b)), "equal versions are written differently");
    }
    return 0;
}
