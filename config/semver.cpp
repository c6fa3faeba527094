/*
 * Parses, orders and prints version strings. parse_version hands the text to Parser, which walks
 * it once with a single cursor: number and dot read the three core parts, then identifiers reads
 * the list after '-' and the list after '+', and the first error ends the parse. Identifier keeps
 * digits as a uint64 only when that loses nothing; its ordering falls back to text and
 * compare_digit_strings for digit runs it could not convert. Version ordering compares core
 * numbers, then pre-release lists, then build lists. to_string joins the parts back with the same
 * separators, so a parsed value prints back as it was read.
 */
#include "lumivora/semver.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

namespace lumivora {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// nullopt when the digits do not fit; the caller has checked they are digits.
std::optional<std::uint64_t> to_u64(std::string_view digits) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // value * 10 + d fits exactly when value <= (max - d) / 10. For example, with value
        // 1844674407370955161 the digit 5 gives max itself, while 6 makes the bound
        // 1844674407370955160, so the check returns nullopt.
        if (value > (max - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    return value;
}

// Compares digit strings of any length by value without converting them, so
// build identifiers longer than 64 bits still order correctly.
std::strong_ordering compare_digit_strings(std::string_view a, std::string_view b) {
    // Strips leading zeros. An all-zero string such as "000" becomes empty, so it ties in value
    // with "0".
    const auto significant = [](std::string_view s) {
        const auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    const std::string_view va = significant(a);
    const std::string_view vb = significant(b);
    // With the zeros gone, more significant digits means a larger value, so "100" > "99" without
    // converting either string.
    if (auto c = va.size() <=> vb.size(); c != 0) {
        return c;
    }
    if (auto c = va.compare(vb) <=> 0; c != 0) {
        return c;
    }
    // Equal values are ordered by full spelling length, so "7" < "007" and "0" < "00". This keeps
    // the ordering strong: only identical strings compare equal.
    return a.size() <=> b.size();
}

// Printable ASCII as itself, anything else (control bytes, pieces of UTF-8)
// as a hex escape so the message stays readable in a dialog.
std::string describe(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // 0x7f (DEL) is excluded along with the C0 controls. buf has room for the six characters of
    // "'\xHH'" and its terminator.
    if (byte >= 0x20 && byte < 0x7f) {
        return std::string{'\'', c, '\''};
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02X'", byte);
    return buf;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<Version> run() {
        if (text_.empty()) {
            return Error{"empty version string"};
        }
        Version v;
        // Each step returns the first error it finds, so the message names the earliest wrong
        // part; for "1.x.3" that is the minor version number.
        if (auto e = number("major version number", v.major)) return *e;
        if (auto e = dot("major version number", "minor version number")) return *e;
        if (auto e = number("minor version number", v.minor)) return *e;
        if (auto e = dot("minor version number", "patch version number")) return *e;
        if (auto e = number("patch version number", v.patch)) return *e;

        // A '-' only counts here, straight after the patch number. A '-' inside a list is an
        // identifier character.
        if (!at_end() && peek() == '-') {
            ++pos_;
            if (auto e = identifiers(true, v.pre)) return *e;
        }
        if (!at_end() && peek() == '+') {
            ++pos_;
            if (auto e = identifiers(false, v.build)) return *e;
        }
        if (!at_end()) {
            // Only reachable straight after the patch number: the identifier
            // lists stop solely at '+' or the end of input.
            return Error{"unexpected character " + describe(peek()) + " after patch version number"};
        }
        return v;
    }

private:
    bool at_end() const { return pos_ == text_.size(); }
    char peek() const { return text_[pos_]; }

    std::optional<Error> number(const char* what, std::uint64_t& out) {
        if (at_end()) {
            return Error{std::string{"unexpected end of input while parsing "} + what};
        }
        const std::size_t start = pos_;
        while (!at_end() && is_digit(peek())) {
            ++pos_;
        }
        const std::string_view digits = text_.substr(start, pos_ - start);
        if (digits.empty()) {
            return Error{"unexpected character " + describe(peek()) + " while parsing " + what};
        }
        // "0" alone is allowed, but "01" is refused.
        if (digits.size() > 1 && digits[0] == '0') {
            return Error{std::string{"invalid leading zero in "} + what};
        }
        const auto value = to_u64(digits);
        if (!value) {
            return Error{std::string{what} + " does not fit in 64 bits"};
        }
        out = *value;
        return std::nullopt;
    }

    std::optional<Error> dot(const char* after, const char* next) {
        if (at_end()) {
            return Error{std::string{"unexpected end of input while parsing "} + next};
        }
        if (peek() != '.') {
            return Error{"unexpected character " + describe(peek()) + " after " + after};
        }
        ++pos_;
        return std::nullopt;
    }

    // Dot-separated identifiers up to '+' (pre-release only) or the end.
    std::optional<Error> identifiers(bool pre_release, std::vector<Identifier>& out) {
        const std::string kind = pre_release ? "pre-release identifier" : "build identifier";
        for (;;) {
            const std::size_t start = pos_;
            while (!at_end() && is_identifier_char(peek())) {
                ++pos_;
            }
            const std::string_view id = text_.substr(start, pos_ - start);
            // Only a pre-release list stops at '+'. In a build list a second '+' fails at the next
            // check as an unexpected character.
            const bool ends_list = at_end() || (pre_release && peek() == '+');
            if (!ends_list && peek() != '.') {
                return Error{"unexpected character " + describe(peek()) + " in " + kind};
            }
            // Examples: "1.0.0-" reaches the end and reports unexpected end of input, while
            // "1.0.0-a..b" or "1.0.0-+b" report an empty identifier.
            if (id.empty()) {
                if (at_end()) {
                    return Error{"unexpected end of input while parsing " + kind};
                }
                return Error{"empty " + kind};
            }
            // Leading zeros and the 64-bit limit are enforced only for pre-release numbers. Build
            // digits go through the text constructor, which turns "7" into a number but keeps
            // "007" or a 30-digit run as text.
            if (pre_release && all_digits(id)) {
                if (id.size() > 1 && id[0] == '0') {
                    return Error{"invalid leading zero in numeric " + kind};
                }
                const auto value = to_u64(id);
                if (!value) {
                    return Error{"numeric " + kind + " does not fit in 64 bits"};
                }
                out.emplace_back(*value);
            } else {
                out.emplace_back(std::string{id});
            }
            if (ends_list) {
                return std::nullopt;
            }
            ++pos_;  // the '.'
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Identifier::Identifier(std::string text) {
    std::optional<std::uint64_t> number;
    // Uses the same test as the parser: digits only, with no leading zero unless the text is
    // exactly "0". to_u64 may still refuse, and then the text is kept.
    if (all_digits(text) && (text.size() == 1 || text[0] != '0')) {
        number = to_u64(text);
    }
    if (number) {
        value_ = *number;
    } else {
        value_ = std::move(text);
    }
}

std::uint64_t Identifier::number() const {
    const auto* n = std::get_if<std::uint64_t>(&value_);
    // A text identifier reads as 0, so callers must check is_number() first.
    return n ? *n : 0;
}

std::string Identifier::text() const {
    if (const auto* n = std::get_if<std::uint64_t>(&value_)) {
        return std::to_string(*n);
    }
    return std::get<std::string>(value_);
}

std::strong_ordering operator<=>(const Identifier& a, const Identifier& b) {
    // The fast path applies when both values are numbers. A number compared with digit text, such
    // as 5 against "007", goes through compare_digit_strings on "5" and "007" and orders below it,
    // because 5 < 7.
    if (a.is_number() && b.is_number()) {
        return a.number() <=> b.number();
    }
    const std::string ta = a.text();
    const std::string tb = b.text();
    const bool da = all_digits(ta);
    const bool db = all_digits(tb);
    if (da && db) {
        return compare_digit_strings(ta, tb);
    }
    if (da != db) {
        return da ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned — plain ASCII order for valid identifiers.
    return ta.compare(tb) <=> 0;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Of two versions with equal core numbers, the one with no pre-release is greater: 1.0.0-rc.1
    // < 1.0.0.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // std::vector's <=> compares element by element with Identifier's ordering, and a shorter list
    // that is a prefix orders first: alpha < alpha.1.
    if (auto c = a.pre <=> b.pre; c != 0) return c;
    // Unlike the pre-release, an absent build part orders lowest, which the
    // plain lexicographic comparison of the lists already gives.
    return a.build <=> b.build;
}

Result<Version> parse_version(std::string_view text) { return Parser{text}.run(); }

std::string to_string(const Version& version) {
    std::string out = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                      std::to_string(version.patch);
    const auto append = [&out](char lead, const std::vector<Identifier>& ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The lead character goes only before the first identifier. An empty list adds
            // nothing, so 1.2.3 prints without '-' or '+'.
            out += i == 0 ? lead : '.';
            out += ids[i].text();
        }
    };
    append('-', version.pre);
    append('+', version.build);
    return out;
}

}  // namespace lumivora
