#pragma once
// Version numbers as SemVer 2.0.0 writes them. The update check takes an
// offered release only when it orders strictly above the running one, so the
// ordering here goes one step past SemVer precedence: build metadata breaks
// ties instead of being ignored, which lets a rebuilt 0.2.1+2 replace 0.2.1.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumivora/result.hpp"

namespace lumivora {

// One dot-separated identifier of a pre-release or build suffix.
//
// Digits are held as a number whenever that loses nothing: no leading zero
// and the value fits 64 bits. Everything else (letters and hyphens, and the
// build-only cases "007" or digit runs past 64 bits) is held as written. The
// text constructor applies the same rule, so equal identifiers always have
// the same representation and defaulted equality agrees with the ordering.
//
// Neither constructor checks the SemVer character set; identifiers that
// came from parse_version are valid, hand-made ones are the caller's care.
class Identifier {
public:
    explicit Identifier(std::uint64_t number) : value_(number) {}
    explicit Identifier(std::string text);

    bool is_number() const { return std::holds_alternative<std::uint64_t>(value_); }
    // Only meaningful when is_number().
    std::uint64_t number() const;
    // The identifier as it is written in a version string.
    std::string text() const;

    // Digits-only identifiers (numbers and digit text alike) come before
    // all others and compare by numeric value, then the shorter spelling
    // first ("1" < "01"); the rest compare in ASCII order.
    friend std::strong_ordering operator<=>(const Identifier& a, const Identifier& b);
    friend bool operator==(const Identifier& a, const Identifier& b) = default;

private:
    std::variant<std::uint64_t, std::string> value_;
};

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<Identifier> pre;    // after '-'
    std::vector<Identifier> build;  // after '+'

    // major, minor, patch; then a pre-release orders below its release;
    // then pre-release identifiers; then build identifiers, where having
    // none orders lowest. A shorter identifier list that is a prefix of a
    // longer one orders first, for both suffixes.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) = default;
};

// Strict SemVer 2.0.0: no leading 'v', no surrounding whitespace, exactly
// three numeric parts. Numbers and numeric pre-release identifiers must fit
// 64 bits. The error names the part that is wrong.
Result<Version> parse_version(std::string_view text);

// Canonical form; parse_version(to_string(v)) gives back v for parsed v.
std::string to_string(const Version& version);

}  // namespace lumivora
