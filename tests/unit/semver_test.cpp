/*
 * Tests lumivora's semantic-version handling: parsing text into a Version, ordering Versions,
 * holding identifiers as numbers or text, and writing a Version back out. `parse_version` returns
 * a result that is checked with `ok()` and read through `value()`, `*` or `error()`, and
 * `to_string` is expected to give back the exact text that was parsed. The ordering tests require
 * build metadata to take part in comparisons. That is what lets the update-offer cases treat a
 * rebuild such as "0.2.1+2" as newer than "0.2.1".
 */
#include "lumivora/semver.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace lumivora {
// Readable failure output instead of raw bytes.
void PrintTo(const Version& v, std::ostream* os) { *os << to_string(v); }
}  // namespace lumivora

namespace {

using lumivora::Identifier;
using lumivora::parse_version;
using lumivora::Version;

// Uses EXPECT rather than ASSERT, so a failed parse is recorded but the calling test goes on. In
// that case it gets a default Version, and its later checks will then usually fail as well.
Version must_parse(std::string_view text) {
    auto r = parse_version(text);
    // The ternary reads `error()` only when the parse failed.
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : Version{};
}

TEST(SemverParse, AcceptsValidFormsAndRoundTrips) {
    // These are edge cases that must parse and reprint unchanged: the 64-bit maximum in each
    // field, pre-release identifiers made only of hyphens or starting with a digit ("0a"), and
    // build identifiers with leading zeros or too large for 64 bits. Build identifiers are kept as
    // text, so those last ones are accepted.
    const std::vector<std::string_view> valid = {
        "0.0.0",
        "1.2.3",
        "10.20.30",
        "18446744073709551615.18446744073709551615.18446744073709551615",
        "1.2.3-0",
        "1.2.3-0a",
        "1.2.3-a0",
        "1.2.3--",
        "1.2.3-0-",
        "1.2.3-alpha.1.beta",
        "1.2.3-18446744073709551615",
        "1.2.3-x.7.z.92",
        "1.2.3+001",
        "1.2.3+0",
        "1.2.3+-",
        "1.2.3+exp.sha.5114f85",
        "1.2.3+99999999999999999999999",
        "1.2.3-rc.1+build.007",
        "1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay",
    };
    for (std::string_view text : valid) {
        auto r = parse_version(text);
        // The streamed `r.error()` is evaluated only when the assertion fails, so it is never read
        // on a successful result.
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().message;
        // The round trip needs text such as "001" and "0a" to be stored exactly as written, not
        // normalised to a number.
        EXPECT_EQ(lumivora::to_string(*r), text);
    }
}

TEST(SemverParse, SplitsIntoParts) {
    // "007" has a leading zero, so it stays text; "5" becomes a number. The pre-release "1"
    // compares equal to `Identifier{1}`.
    const Version v = must_parse("1.22.333-rc.1.x-y+build.007.5");
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 22u);
    EXPECT_EQ(v.patch, 333u);
    EXPECT_EQ(v.pre, (std::vector{Identifier{"rc"}, Identifier{1}, Identifier{"x-y"}}));
    ASSERT_EQ(v.build.size(), 3u);
    EXPECT_FALSE(v.build[1].is_number());
    EXPECT_EQ(v.build[1].text(), "007");
    EXPECT_TRUE(v.build[2].is_number());
    EXPECT_EQ(v.build[2].number(), 5u);

    const Version max = must_parse("18446744073709551615.0.0");
    EXPECT_EQ(max.major, 18446744073709551615u);
}

// Each rejected input is paired with its exact message. "while parsing" means the failing
// character came where digits should start, as in "1..3". "after" means digits were read and then
// a wrong character followed, as in "1,2.3". Bytes that cannot be printed are shown as uppercase
// \xHH, so a newline appears as \x0A.
TEST(SemverParse, RejectsInvalidFormsWithReason) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    using namespace std::string_view_literals;
    // The `"\0"sv` literal keeps the trailing NUL in the string_view; building it from a plain
    // `char*` would stop at that NUL.
    const Case cases[] = {
        {"", "empty version string"},
        {"1", "unexpected end of input while parsing minor version number"},
        {"1.", "unexpected end of input while parsing minor version number"},
        {"0.3", "unexpected end of input while parsing patch version number"},
        {"1.2", "unexpected end of input while parsing patch version number"},
        {"1.2.", "unexpected end of input while parsing patch version number"},
        {"1.2.3.4", "unexpected character '.' after patch version number"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.02.3", "invalid leading zero in minor version number"},
        {"1.2.03", "invalid leading zero in patch version number"},
        {"00.0.0", "invalid leading zero in major version number"},
        {"18446744073709551616.0.0", "major version number does not fit in 64 bits"},
        {"0.99999999999999999999.0", "minor version number does not fit in 64 bits"},
        {"0.0.18446744073709551616", "patch version number does not fit in 64 bits"},
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {" 1.2.3", "unexpected character ' ' while parsing major version number"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1.2.3\n", "unexpected character '\\x0A' after patch version number"},
        {"1.2.3\0"sv, "unexpected character '\\x00' after patch version number"},
        {"-1.2.3", "unexpected character '-' while parsing major version number"},
        {"1..3", "unexpected character '.' while parsing minor version number"},
        {"1.2.x", "unexpected character 'x' while parsing patch version number"},
        {"1,2.3", "unexpected character ',' after major version number"},
        {"1.2a.3", "unexpected character 'a' after minor version number"},
        {"1.2.3a", "unexpected character 'a' after patch version number"},
        {"1.2.3-", "unexpected end of input while parsing pre-release identifier"},
        {"1.2.3-a.", "unexpected end of input while parsing pre-release identifier"},
        {"1.2.3-a..b", "empty pre-release identifier"},
        {"1.2.3-+b", "empty pre-release identifier"},
        {"1.2.3-01", "invalid leading zero in numeric pre-release identifier"},
        {"1.2.3-a.00", "invalid leading zero in numeric pre-release identifier"},
        {"1.2.3-18446744073709551616", "numeric pre-release identifier does not fit in 64 bits"},
        {"1.2.3-a_b", "unexpected character '_' in pre-release identifier"},
        {"1.2.3-\xC3\xA9", "unexpected character '\\xC3' in pre-release identifier"},
        {"1.2.3+", "unexpected end of input while parsing build identifier"},
        {"1.2.3+a.", "unexpected end of input while parsing build identifier"},
        {"1.2.3+.a", "empty build identifier"},
        {"1.2.3+a+b", "unexpected character '+' in build identifier"},
        {"1.2.3+a-b!", "unexpected character '!' in build identifier"},
    };
    for (const Case& c : cases) {
        auto r = parse_version(c.text);
        // ASSERT_FALSE stops the test before `error()` is read on an input that was wrongly
        // accepted.
        ASSERT_FALSE(r.ok()) << "accepted: " << c.text;
        EXPECT_EQ(r.error().message, c.error) << "input: " << c.text;
    }
}

// This chain requires several ordering rules. Numeric pre-release identifiers rank below
// alphanumeric ones, and alphanumeric ones compare by ASCII ("-" < "0a" < "A" < "a"). A release
// ranks above its pre-releases, and a version with build metadata ranks just above the same
// version without it. Digit-only build identifiers rank by numeric value even past 64 bits, with
// more leading zeros ranking higher on a tie ("1" < "01" < "001" < "2"), and all of them rank
// below the other build identifiers.
TEST(SemverOrder, FollowsSemverChainThenBuild) {
    // Each entry orders strictly above the one before.
    const std::vector<std::string_view> chain = {
        "0.0.0",
        "0.0.1",
        "0.1.0",
        "0.2.1-beta",
        "0.2.1",
        "0.2.1+2",
        "0.2.2-beta.1",
        "0.2.2",
        "0.10.0",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0-rc.1+build",
        "1.0.0",
        "1.0.0+0",
        "1.0.0+1",
        "1.0.0+01",
        "1.0.0+001",
        "1.0.0+2",
        "1.0.0+10",
        "1.0.0+18446744073709551615",
        "1.0.0+18446744073709551616",
        "1.0.0+0018446744073709551616",
        "1.0.0+99999999999999999999999",
        "1.0.0+-",
        "1.0.0+A",
        "1.0.0+a",
        "1.0.0+a.1",
        "1.0.0+a.b",
        "1.0.0+b",
        "2.0.0-0",
        "2.0.0-1",
        "2.0.0-10",
        "2.0.0-18446744073709551615",
        "2.0.0--",
        "2.0.0-0a",
        "2.0.0-A",
        "2.0.0-a",
        "2.0.0-a-",
        "2.0.0",
        "18446744073709551615.0.0",
    };
    // Every entry is parsed up front so the pairwise loop works on Versions, while `chain` keeps
    // the text for failure messages.
    std::vector<Version> versions;
    for (std::string_view text : chain) {
        versions.push_back(must_parse(text));
    }
    // Every pair, not just neighbours: catches orderings that are not transitive.
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // A Version compares equal only to itself here. Every entry in the chain differs from
        // every other, including the build-only differences.
        EXPECT_EQ(versions[i] <=> versions[i], std::strong_ordering::equal) << chain[i];
        EXPECT_EQ(versions[i], versions[i]);
        for (std::size_t j = i + 1; j < versions.size(); ++j) {
            // `<`, `>` and `!=` are checked separately, so an operator that disagrees with `<=>`
            // is also caught. With 45 entries this makes 990 pairs.
            EXPECT_LT(versions[i], versions[j]) << chain[i] << " vs " << chain[j];
            EXPECT_GT(versions[j], versions[i]) << chain[j] << " vs " << chain[i];
            EXPECT_NE(versions[i], versions[j]) << chain[i] << " vs " << chain[j];
        }
    }
}

// An offered version is taken only when it is strictly newer than the running one. Equal versions
// are refused, as is a pre-release of the running release. A rebuild with build metadata is taken.
TEST(SemverOrder, UpdateOfferDecisions) {
    struct Case {
        std::string_view running;
        std::string_view offered;
        bool take;
    };
    const Case cases[] = {
        {"0.2.1", "0.2.1", false},
        {"0.2.1", "0.2.1+2", true},
        {"0.2.1+2", "0.2.1", false},
        {"0.2.1+2", "0.2.1+2", false},
        {"0.2.1", "0.2.1-beta", false},
        {"0.2.1", "0.2.2-beta.1", true},
        {"0.2.1-beta+9", "0.2.1", true},
        {"0.2.1", "0.2.0+999", false},
    };
    for (const Case& c : cases) {
        // `>` is false on equality, so re-offering the running version gives false.
        EXPECT_EQ(must_parse(c.offered) > must_parse(c.running), c.take)
            << c.offered << " offered, " << c.running << " running";
    }
}

// Text becomes a number only when converting it back gives the same text: no leading zero, and the
// value fits in 64 bits. "18446744073709551616" overflows and so stays text. `text()` returns the
// original spelling in every case.
TEST(SemverIdentifier, DigitTextIsHeldAsNumberOnlyWhenLossless) {
    struct Case {
        const char* text;
        bool number;
    };
    const Case cases[] = {
        {"0", true},   {"42", true},  {"18446744073709551615", true}, {"18446744073709551616", false},
        {"007", false}, {"00", false}, {"4a", false},                  {"-", false},
    };
    for (const Case& c : cases) {
        const Identifier id{std::string{c.text}};
        EXPECT_EQ(id.is_number(), c.number) << c.text;
        EXPECT_EQ(id.text(), c.text);
    }
    // Equality cannot depend on how an identifier was made: digit text that is held as a number
    // equals the identifier built from that number.
    EXPECT_EQ(Identifier{std::string{"42"}}, Identifier{42});
}

TEST(SemverToString, WritesHandBuiltVersions) {
    // Aggregate order is major, minor, patch, pre, build. '-' is written only when `pre` is
    // non-empty, and '+' only when `build` is non-empty.
    Version v{3, 0, 12, {}, {}};
    EXPECT_EQ(lumivora::to_string(v), "3.0.12");
    v.pre = {Identifier{"rc"}, Identifier{0}};
    EXPECT_EQ(lumivora::to_string(v), "3.0.12-rc.0");
    v.build = {Identifier{"007"}};
    EXPECT_EQ(lumivora::to_string(v), "3.0.12-rc.0+007");
    v.pre.clear();
    EXPECT_EQ(lumivora::to_string(v), "3.0.12+007");
    // Reparsing the written text gives back an equal Version, with "007" still held as text.
    EXPECT_EQ(must_parse(lumivora::to_string(v)), v);
}

}  // namespace
