// WHATWG URL parsing (the URL Living Standard). The parser below follows
// the standard's basic URL parser state machine step by step, without the
// state-override paths (the shell never sets URL components one at a time).
// Domains go through ICU's UTS #46 processing.

#include "lumivora/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lumivora/percent_encode_sets.hpp"

namespace lumivora {
namespace {

// Sentinel for "past the end of the input". Bytes are read through unsigned char, so they range
// from 0 to 255 and can never equal it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that already passed is_hex. The last branch assumes 'A' to 'F', so any other
// input gives a meaningless value.
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Only ASCII letters change. Bytes of multi-byte UTF-8 sequences are at or above 0x80 and pass
// through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = lower(ch);
    return out;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Compares byte by byte with ASCII case folding, so "XN--abc" starts with "xn--".
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != lower(prefix[i])) return false;
    return true;
}

// Always returns at least one piece. An empty input gives one empty view, and "a..b." gives "a",
// "", "b", "". Callers rely on this when they call back() without checking for emptiness. The
// views point into s, so s must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// ---------------------------------------------------------------------------
// UTF-8

void append_utf8(std::string& out, char32_t cp) {
    // Picks the encoded length from the code point's range: one byte below 0x80, two below 0x800,
    // three below 0x10000, four above. For example, U+00E9 gives 0xC3 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The Encoding standard's UTF-8 decoder: every invalid sequence (a maximal
// subpart) becomes one U+FFFD. A leading BOM is kept ("without BOM").
std::u32string utf8_decode(std::string_view in) {
    std::u32string out;
    out.reserve(in.size());
    // cp collects the payload bits of the current sequence. needed is how many continuation bytes
    // the lead byte announced, and seen is how many have arrived.
    char32_t cp = 0;
    int needed = 0, seen = 0;
    // The bounds narrow only the first continuation byte after E0, ED, F0 and F4. This rejects
    // overlong forms, surrogates and values above U+10FFFF. The bounds return to 0x80..0xBF once
    // that byte is accepted.
    unsigned lower_bound = 0x80, upper_bound = 0xBF;
    for (size_t i = 0; i < in.size(); ++i) {
        const unsigned b = static_cast<unsigned char>(in[i]);
        if (needed == 0) {
            if (b <= 0x7F) {
                out += static_cast<char32_t>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower_bound = 0xA0;
                if (b == 0xED) upper_bound = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower_bound = 0x90;
                if (b == 0xF4) upper_bound = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence, and each becomes
                // one U+FFFD.
                out += U'\uFFFD';
            }
            continue;
        }
        // A byte outside the bounds ends the sequence with a single U+FFFD and is then tried again
        // as a lead byte. For example, E0 80 gives two U+FFFD: 0x80 is below 0xA0, and then it is
        // an invalid lead byte too. i is at least 1 here because a lead byte came first.
        if (b < lower_bound || b > upper_bound) {
            cp = 0;
            needed = seen = 0;
            lower_bound = 0x80;
            upper_bound = 0xBF;
            out += U'\uFFFD';
            --i;  // the byte is read again
            continue;
        }
        lower_bound = 0x80;
        upper_bound = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            out += cp;
            cp = 0;
            needed = seen = 0;
        }
    }
    // A sequence cut short by the end of input adds one U+FFFD, however many continuation bytes
    // were missing.
    if (needed != 0) out += U'\uFFFD';
    return out;
}

std::string utf8_encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

// Valid UTF-8 in, the same bytes out; invalid sequences become U+FFFD.
std::string utf8_sanitize(std::string_view in) {
    // ASCII is already valid UTF-8, so the decode and re-encode round trip is skipped for it.
    if (is_ascii(in)) return std::string(in);
    return utf8_encode(utf8_decode(in));
}

// ---------------------------------------------------------------------------
// Percent-encoding

void percent_encode_byte(std::string& out, unsigned char b, PercentEncodeSet set) {
    // Hex digits are uppercase. For example, byte 0x20 in a set that holds it becomes "%20";
    // whether a byte is in a set is decided by in_percent_encode_set.
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_percent_encode_set(b, set)) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    } else {
        out += static_cast<char>(b);
    }
}

void percent_encode(std::string& out, std::string_view in, PercentEncodeSet set) {
    for (char ch : in) percent_encode_byte(out, static_cast<unsigned char>(ch), set);
}

// ---------------------------------------------------------------------------
// Punycode decoding (RFC 3492), for the checks ICU leaves to the caller.

namespace puny {
constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700,
                   kInitialBias = 72, kInitialN = 128;

// Bias adaptation. The delta is divided by kDamp after the first insertion and halved after later
// ones, then grown by delta / numpoints. It is divided by 35 while above ((36 - 1) * 26) / 2 =
// 455, adding 36 to k each time.
uint32_t adapt(uint32_t delta, uint32_t numpoints, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / numpoints;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Letters of either case map to 0 to 25, and '0' to '9' map to 26 to 35. Anything else, including
// '-', is no digit and fails the label.
std::optional<uint32_t> decode_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 26);
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
    return std::nullopt;
}

// Takes a label without its "xn--" prefix. Returns nullopt on a bad digit, on input that ends in
// the middle of a number, on uint32_t overflow, or when a code point would be a surrogate or above
// U+10FFFF.
std::optional<std::u32string> decode(std::string_view in) {
    std::u32string out;
    // Everything before the last '-' is copied as basic code points and must be ASCII. For
    // example, "abc-" yields "abc" with nothing left to insert.
    size_t b = in.rfind('-');
    if (b == std::string_view::npos) b = 0;
    for (size_t j = 0; j < b; ++j) {
        if (static_cast<unsigned char>(in[j]) >= 0x80) return std::nullopt;
        out += static_cast<char32_t>(in[j]);
    }
    uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    for (size_t in_pos = b > 0 ? b + 1 : 0; in_pos < in.size();) {
        const uint32_t oldi = i;
        uint32_t w = 1;
        // Reads one variable-length integer. Each digit adds digit * w to i, and a digit below the
        // threshold t ends it. The checks before each add and multiply keep i and w within
        // uint32_t.
        for (uint32_t k = kBase;; k += kBase) {
            if (in_pos >= in.size()) return std::nullopt;
            const auto digit = decode_digit(in[in_pos++]);
            if (!digit) return std::nullopt;
            if (*digit > (kMax - i) / w) return std::nullopt;
            i += *digit * w;
            const uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
            if (*digit < t) break;
            if (w > kMax / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        // len counts the code point about to be inserted. i / len advances n, and i % len becomes
        // the insert position.
        const auto len = static_cast<uint32_t>(out.size() + 1);
        bias = adapt(i - oldi, len, oldi == 0);
        if (i / len > kMax - n) return std::nullopt;
        n += i / len;
        i %= len;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        // Inserting shifts later code points right. i then steps past the new one, because the
        // next delta is counted from there.
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}
}  // namespace puny

// ---------------------------------------------------------------------------
// Domain to ASCII

bool is_forbidden_host_code_point(unsigned char b) {
    // These bytes may appear in no host at all, opaque or domain.
    switch (b) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Domains also forbid every C0 control, '%' and DEL. So a '%' left over after percent-decoding
// rejects the name: "a%2525" decodes to "a%25" and fails here.
bool is_forbidden_domain_code_point(unsigned char b) {
    return is_forbidden_host_code_point(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// UTS #46 processing as the URL standard asks for it: non-transitional, with
// the Bidi and joiner rules, without the STD3 ASCII rules. WebKit on this
// system runs the same ICU with the same settings, so the shell and the
// engine agree on every host.
const UIDNA* uts46() {
    // The holder is built on the first call only, because function-local statics are initialized
    // once, even with concurrent callers. It is closed at program exit. If ICU cannot open the
    // object, idna stays null for every later call.
    static const struct Holder {
        UIDNA* idna = nullptr;
        Holder() {
            UErrorCode status = U_ZERO_ERROR;
            idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                       UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
            if (U_FAILURE(status)) idna = nullptr;
        }
        ~Holder() {
            if (idna) uidna_close(idna);
        }
    } holder;
    return holder.idna;
}

// The standard turns off CheckHyphens and VerifyDnsLength; ICU always checks
// them, so these errors are not held against a name.
constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                        UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// What ICU 72 does not check itself: with CheckHyphens off, a label may not
// begin with "xn--" once decoded (ICU only reports it as a hyphen error,
// ignored above), and a Punycode label must decode to something that is not
// empty and not all ASCII.
bool labels_decode_properly(std::string_view ascii) {
    // Only labels starting with "xn--" in any case are checked. Other labels pass, including empty
    // ones from "a..b".
    for (std::string_view label : split(ascii, '.')) {
        if (!starts_with_ci(label, "xn--")) continue;
        const auto decoded = puny::decode(label.substr(4));
        // Rejects, for example, "xn--", whose empty payload decodes to nothing, and "xn--abc-",
        // which decodes to the plain ASCII "abc".
        if (!decoded || decoded->empty()) return false;
        if (std::all_of(decoded->begin(), decoded->end(), [](char32_t cp) { return cp < 0x80; }))
            return false;
        if (decoded->size() >= 4 && (*decoded)[0] == U'x' && (*decoded)[1] == U'n' &&
            (*decoded)[2] == U'-' && (*decoded)[3] == U'-')
            return false;
    }
    return true;
}

// UTS #46 ToASCII of a domain that holds non-ASCII code points.
Result<std::string> unicode_domain_to_ascii(const std::string& domain) {
    // Every call shares the one UTS #46 object; if it could not be created, no non-ASCII domain
    // can be converted.
    const UIDNA* idna = uts46();
    if (!idna) return Error{"international domain names are not available"};
    // Keeps the input length expressible as the int32_t that ICU takes for lengths.
    if (domain.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4))
        return Error{"invalid international domain name"};
    // Mapping can lengthen a name (one code point may map to up to 18); ICU
    // says how much room it needs when the first guess is too small.
    std::string out(domain.size() * 4 + 64, '\0');
    // The first attempt uses the size guess. On overflow, ICU returns the length it needs, and the
    // buffer is resized to exactly that plus one for the second attempt. The final return is
    // reached only if the second attempt overflows as well.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(
            idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
            static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return Error{"invalid international domain name"};
        // ICU reports label problems in info.errors rather than in status. Any error outside the
        // ignored set rejects the name.
        if ((info.errors & ~kIgnoredIdnaErrors) != 0) return Error{"invalid international domain name"};
        // length is the number of bytes ICU wrote, so this drops the unused rest of the buffer.
        out.resize(static_cast<size_t>(length));
        if (!labels_decode_properly(out)) return Error{"invalid international domain name"};
        return out;
    }
    return Error{"invalid international domain name"};
}

// The URL standard's domain to ASCII with beStrict false, followed by the
// forbidden domain code point check. An ASCII domain is only lower-cased:
// its "xn--" labels are taken as written, as the standard has it.
Result<std::string> domain_to_ascii(const std::string& domain) {
    std::string result;
    // An ASCII domain skips ICU entirely. For example, "ExAmple.COM" becomes "example.com".
    if (is_ascii(domain)) {
        result = ascii_lower(domain);
    } else {
        auto ascii = unicode_domain_to_ascii(domain);
        if (!ascii) return ascii;
        result = std::move(ascii.value());
    }
    // An empty input, or one whose mapping leaves nothing, is rejected here.
    if (result.empty()) return Error{"empty host"};
    // Every byte of the final form is checked. Bytes at or above 0x80 reject any output that is
    // not pure ASCII.
    for (char ch : result)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch)) ||
            static_cast<unsigned char>(ch) >= 0x80)
            return Error{"invalid domain character"};
    return result;
}

// ---------------------------------------------------------------------------
// IPv4

// Returns the number (saturated above 2^40) and whether it was written in a
// non-decimal form; nullopt when it is no number.
std::optional<std::pair<uint64_t, bool>> parse_ipv4_number(std::string_view in) {
    // An empty part is no number, so "1..2" fails as an IPv4 address.
    if (in.empty()) return std::nullopt;
    bool validation_error = false;
    unsigned radix = 10;
    // "0x1F" is read as hex 31 and "017" as octal 15. A lone "0" is too short for the octal branch
    // and stays decimal zero.
    if (in.size() >= 2 && (in.starts_with("0x") || in.starts_with("0X"))) {
        validation_error = true;
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        validation_error = true;
        in.remove_prefix(1);
        radix = 8;
    }
    // Only a prefix with nothing after it ends up here, such as "0x" or "0X", which count as zero.
    if (in.empty()) return std::pair<uint64_t, bool>{0, true};
    constexpr uint64_t kCap = uint64_t{1} << 40;
    uint64_t value = 0;
    for (char ch : in) {
        unsigned digit;
        if (radix == 16 && is_hex(ch)) digit = static_cast<unsigned>(hex_value(ch));
        else if (radix == 10 && is_digit(ch)) digit = static_cast<unsigned>(ch - '0');
        else if (radix == 8 && ch >= '0' && ch <= '7') digit = static_cast<unsigned>(ch - '0');
        else return std::nullopt;
        // Saturating at 2^40 keeps value * radix + digit inside uint64_t for an input of any
        // length. Every capped value still fails the limits in parse_ipv4, which are at most 2^32.
        value = std::min(value * radix + digit, kCap);
    }
    return std::pair<uint64_t, bool>{value, validation_error};
}

// Decides whether a domain must be parsed as IPv4. The last label is checked, ignoring one
// trailing empty label, and counts if it is all digits or accepted by parse_ipv4_number, like "0x"
// or "0x1f". "example.com" and "1.2.3.a" do not count.
bool ends_in_a_number(std::string_view in) {
    auto parts = split(in, '.');
    // "" alone is one empty part and gives false. A trailing dot, as in "1.2.3.4.", drops that
    // empty last part.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view in) {
    auto parts = split(in, '.');
    // One trailing dot is allowed, as in "1.2.3.4.". A lone "" stays as a single empty part and
    // then fails in parse_ipv4_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(n->first);
    }
    // Every part but the last must fit in one byte. The last part fills the remaining bytes, so
    // with two parts it must be below 2^24.
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    uint64_t ipv4 = numbers.back();
    // Example: "0x7f.1" gives numbers 127 and 1. The 1 is below 2^24, and ipv4 = 1 + (127 << 24),
    // which serializes as 127.0.0.1.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(ipv4);
}

// Writes the four bytes from high to low in decimal, separated by dots.
std::string serialize_ipv4(uint32_t address) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i > 0) out += '.';
    }
    return out;
}

// ---------------------------------------------------------------------------
// IPv6

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
    // Pieces that are never written stay zero. The compression step at the end relies on this.
    std::array<uint16_t, 8> address{};
    size_t piece_index = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // Reading past the end gives kEof, so every lookahead below stays in range.
    const auto at = [&](size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
    };
    // Input that opens with "::" reserves piece 0 as compressed. A single leading ':' fails.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece_index;
    }
    while (at(p) != kEof) {
        if (piece_index == 8) return std::nullopt;
        // A ':' here is the second colon of a "::". Bumping piece_index makes the compressed run
        // hold at least one zero piece. A second "::" fails.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        // Reads at most four hex digits. A fifth leaves at(p) on a hex digit, which every branch
        // below rejects.
        while (length < 4 && is_hex(at(p))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A '.' means the digits just read began an embedded IPv4 address. p is rewound so they
        // are read again as decimal. At most six pieces may come before it, so its four bytes fill
        // the last two pieces.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    // A zero followed by another digit fails, as in "01". A lone "0" is accepted.
                    if (!ipv4_piece) ipv4_piece = number;
                    else if (*ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            // Nothing may follow the embedded IPv4 address, so the piece loop ends here.
            break;
        } else if (at(p) == ':') {
            // A ':' must be followed by more input, so "1:" fails.
            ++p;
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    // Moves the pieces written after compress to the end, from the last one backward, leaving
    // zeros between. For example, "1::2" writes 1 at index 0 and 2 at index 2 with compress 2. One
    // swap moves the 2 to index 7, giving 1:0:0:0:0:0:0:2.
    if (compress) {
        size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<size_t> compress;
    // best_len starts at 1, so a lone zero piece is never compressed.
    size_t best_len = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        // The comparison is strict, so the first of several equally long runs wins. For example,
        // 0:0:1:0:0:0:0:1 compresses the run starting at index 3 and gives "[0:0:1::1]".
        if (j - i > best_len) {
            best_len = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (size_t i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run. The first non-zero piece after it clears the flag.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // At index 0 this writes "::". Elsewhere it writes only one ':', because the previous
            // piece already wrote its trailing ':'.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        uint16_t v = address[i];
        // Writes lowercase hex without leading zeros. The do-while makes a zero piece print as
        // "0".
        do {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v = static_cast<uint16_t>(v >> 4);
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------------------
// Host parsing

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    // A host in brackets must be IPv6. "[" alone or a missing "]" fails, and the result is
    // serialized again with its brackets.
    if (!input.empty() && input[0] == '[') {
        if (input.size() < 2 || input.back() != ']') return Error{"invalid IPv6 address"};
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return Error{"invalid IPv6 address"};
        return serialize_ipv6(*address);
    }
    // Non-special schemes pass true here. Their opaque hosts are checked for forbidden bytes and
    // then percent-encoded, but never case-folded or run through IDNA.
    if (is_opaque) {
        for (char ch : input)
            if (is_forbidden_host_code_point(static_cast<unsigned char>(ch)))
                return Error{"invalid host character"};
        std::string out;
        percent_encode(out, input, PercentEncodeSet::c0_control);
        return out;
    }
    // Percent-decoding can produce bytes that are not valid UTF-8, such as "%FF". utf8_sanitize
    // turns them into U+FFFD before the domain step sees them.
    const std::string domain = utf8_sanitize(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    if (ends_in_a_number(ascii.value())) {
        const auto ipv4 = parse_ipv4(ascii.value());
        if (!ipv4) return Error{"invalid IPv4 address"};
        return serialize_ipv4(*ipv4);
    }
    return ascii;
}

// ---------------------------------------------------------------------------
// URL records

std::optional<uint16_t> default_port(std::string_view scheme) {
    // "file" and non-special schemes have no default port.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// The editable form of a URL, used only while parsing. A host of nullopt means there is no
// authority, while "" is an empty host, as file URLs get. path holds segments without their
// slashes, and opaque_path is used only when opaque is set.
struct Record {
    std::string scheme, username, password;
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::vector<std::string> path;  // when not opaque
    bool opaque = false;
    std::string opaque_path;
    std::optional<std::string> query, fragment;

    bool special() const { return is_special_scheme(scheme); }
};

// Rebuilds a Record from a Url's accessors, so a Url can serve as a base. For example, the path
// "/a/b/" gives the segments "a", "b" and "".
Record record_of(const Url& url) {
    Record r;
    r.scheme = std::string(url.scheme());
    r.username = std::string(url.username());
    r.password = std::string(url.password());
    if (auto h = url.host()) r.host = std::string(*h);
    r.port = url.port();
    r.opaque = url.has_opaque_path();
    if (r.opaque) {
        r.opaque_path = std::string(url.path());
    } else {
        std::string_view p = url.path();
        if (!p.empty()) {
            p.remove_prefix(1);  // every segment is preceded by '/'
            for (std::string_view seg : split(p, '/')) r.path.emplace_back(seg);
        }
    }
    if (auto q = url.query()) r.query = std::string(*q);
    if (auto f = url.fragment()) r.fragment = std::string(*f);
    return r;
}

// Serializes a Record into one href string. Each begin and end offset is taken with here() just as
// that part is written, so the Url accessors can slice href without parsing it again.
Url url_of(const Record& r) {
    Url::Components c;
    std::string out = r.scheme;
    c.scheme_end = static_cast<uint32_t>(out.size());
    out += ':';
    const auto here = [&] { return static_cast<uint32_t>(out.size()); };
    if (r.host) {
        out += "//";
        c.username_begin = here();
        out += r.username;
        c.username_end = here();
        // The ':' and the password are written only when the password is not empty. The '@' below
        // is written when either credential is.
        if (!r.password.empty()) {
            out += ':';
            c.password_begin = here();
            out += r.password;
            c.password_end = here();
        } else {
            c.password_begin = c.password_end = here();
        }
        if (!r.username.empty() || !r.password.empty()) out += '@';
        c.has_host = true;
        c.host_begin = here();
        out += *r.host;
        c.host_end = here();
        c.port = r.port;
        if (r.port) out += ':' + std::to_string(*r.port);
    } else {
        // Without a host, every credential and host offset sits just after "scheme:", so those
        // accessors return empty views.
        c.username_begin = c.username_end = c.password_begin = c.password_end = here();
        c.host_begin = c.host_end = here();
    }
    // Without this, a path whose first segment is empty would serialize as "//x" and be read back
    // as an authority. The segments "" and "x" give "s:/.//x" instead. path_begin is taken after
    // "/.", so path() still returns "//x".
    if (!r.host && !r.opaque && r.path.size() > 1 && r.path[0].empty()) out += "/.";
    c.path_begin = here();
    if (r.opaque) {
        out += r.opaque_path;
    } else {
        for (const auto& seg : r.path) {
            out += '/';
            out += seg;
        }
    }
    c.path_end = here();
    if (r.query) {
        out += '?';
        // query_begin and fragment_begin point past the '?' and '#'. Url::query steps back over
        // the '#' to find its end.
        c.query_begin = here();
        out += *r.query;
    }
    if (r.fragment) {
        out += '#';
        c.fragment_begin = here();
        out += *r.fragment;
    }
    return Url(std::move(out), c, r.opaque);
}

// '|' is accepted as well as ':', so "C|" counts as a drive letter.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only when the input ends after it or a delimiter follows. "C:x" does not
// count.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Dot segments may be percent-encoded in any case. "%2E" is a single dot, and ".%2e", "%2e." and
// "%2e%2e" are double dots.
bool is_single_dot(std::string_view s) { return s == "." || (s.size() == 3 && starts_with_ci(s, "%2e")); }
bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    const std::string l = ascii_lower(s);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Drops the last segment. A file URL whose only segment is a normalized drive letter is the
// exception, so ".." cannot climb above "C:". An empty path is left as it is.
void shorten_path(Record& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0]))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// The basic URL parser, without url and state override.
Result<Record> basic_parse(std::string_view raw, const Record* base) {
    std::string in;
    {
        std::string clean = utf8_sanitize(raw);
        size_t b = 0, e = clean.size();
        while (b < e && static_cast<unsigned char>(clean[b]) <= 0x20) ++b;
        while (e > b && static_cast<unsigned char>(clean[e - 1]) <= 0x20) --e;
        in.reserve(e - b);
        for (size_t i = b; i < e; ++i)
            if (clean[i] != '\t' && clean[i] != '\n' && clean[i] != '\r') in += clean[i];
    }
    // The states below walk bytes, not code points. A multi-byte character is handled one byte at
    // a time.
    const auto n = static_cast<std::ptrdiff_t>(in.size());

    Record url;
    State state = State::SchemeStart;
    std::string buffer;
    // These flags live across many iterations of the Authority and Host states, so they sit
    // outside the loop.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    std::ptrdiff_t p = 0;
    // Each pass hands c to the current state, with kEof once p reaches n. A state that decrements
    // p makes the same byte, EOF included, go to the next state. The loop stops only after a pass
    // that leaves p at or past n.
    while (true) {
        const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
        // The bytes after c; empty at or past the end.
        const std::string_view remaining =
            p + 1 <= n ? std::string_view(in).substr(static_cast<size_t>(p + 1)) : std::string_view();
        // In special schemes a backslash acts as a path slash.
        const auto special_slash = [&] { return url.special() && c == '\\'; };

        switch (state) {
            case State::SchemeStart:
                // Input that does not start with a letter has no scheme and is reparsed from the
                // same byte as a relative reference.
                if (is_alpha(c)) {
                    buffer += lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    // For example, "http:foo" against an http base goes on as a relative path.
                    // "http:foo" without a base parses "foo" as the host. "mailto:x" gets an
                    // opaque path.
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.special() && base && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining.starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // Any other byte means there was no scheme. Setting p to -1 lets the increment
                    // at the bottom restart at byte 0, so "foo/bar:baz" is reparsed as a relative
                    // path.
                    buffer.clear();
                    state = State::NoScheme;
                    p = -1;  // start over from the first code point
                }
                break;

            case State::NoScheme:
                // A base with an opaque path accepts only a fragment. For example, "#x" against
                // "mailto:a" gives "mailto:a#x".
                if (!base) return Error{"relative URL without a base"};
                if (base->opaque && c != '#')
                    return Error{"relative URL against a base URL with an opaque path"};
                if (base->opaque && c == '#') {
                    url.scheme = base->scheme;
                    url.opaque = true;
                    url.opaque_path = base->opaque_path;
                    url.query = base->query;
                    url.fragment = "";
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                // "//" starts a new authority; anything else is resolved against the base.
                if (c == '/' && remaining.starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                url.scheme = base->scheme;
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (special_slash()) {
                    state = State::RelativeSlash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                // For special schemes, a second slash or backslash starts an authority. A single
                // slash keeps the base authority and starts from the root.
                if (url.special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                // Missing or extra slashes are tolerated through the IgnoreSlashes state. So
                // "http:h" with no http base still gets host "h".
                if (c == '/' && remaining.starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                // Skips any number of slashes and backslashes before the authority.
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                // Everything so far was credentials. If an '@' was seen before, it was data:
                // "a@b@c" gives username "a%40b" and host "c".
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        // Only the first ':' separates username from password. The flag persists
                        // across later '@', so further colons are kept in the password.
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_byte(password_token_seen ? url.password : url.username,
                                            static_cast<unsigned char>(ch), PercentEncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_slash()) {
                    if (at_sign_seen && buffer.empty()) return Error{"empty host"};
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // Colons inside brackets belong to an IPv6 address, so "[::1]:8" reaches the port
                // correctly.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return Error{"empty host"};
                    // The second argument picks an opaque host for non-special schemes.
                    auto host = parse_host(buffer, !url.special());
                    if (!host) return host.error();
                    url.host = std::move(host.value());
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_slash()) {
                    // The delimiter is read again by PathStart.
                    --p;
                    if (url.special() && buffer.empty()) return Error{"empty host"};
                    auto host = parse_host(buffer, !url.special());
                    if (!host) return host.error();
                    url.host = std::move(host.value());
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_slash()) {
                    if (!buffer.empty()) {
                        uint32_t port = 0;
                        // Checking after each digit keeps port at most 65535 * 10 + 9, far inside
                        // uint32_t.
                        for (char ch : buffer) {
                            port = port * 10 + static_cast<uint32_t>(ch - '0');
                            if (port > 65535) return Error{"invalid port number"};
                        }
                        if (default_port(url.scheme) == port) url.port.reset();
                        else url.port = static_cast<uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return Error{"invalid port number"};
                }
                break;

            case State::File:
                // The host is first set to "", so a file URL always has a host even before the
                // branches below run.
                url.scheme = "file";
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<size_t>(p))))
                            shorten_path(url);
                        else
                            url.path.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        const std::string_view rest =
                            c == kEof ? std::string_view() : std::string_view(in).substr(static_cast<size_t>(p));
                        if (!starts_with_windows_drive_letter(rest) && !base->path.empty() &&
                            is_normalized_windows_drive_letter(base->path[0]))
                            url.path.push_back(base->path[0]);
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return host.error();
                        url.host = host.value() == "localhost" ? std::string() : std::move(host.value());
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                // Special schemes consume one leading slash or backslash here. Non-special schemes
                // consume one '/', or start the query or fragment directly.
                if (url.special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                // A segment ends at a slash, '?', '#' or the end of input. The segment after the
                // last slash is still pushed, even when empty.
                if (c == kEof || c == '/' || special_slash() || c == '?' || c == '#') {
                    const bool slash = c == '/' || special_slash();
                    // ".." removes a segment and "." adds none. At the end, either one leaves an
                    // empty last segment, so "/a/b/.." gives "/a/" and "/a/." also gives "/a/".
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        // "C|" becomes "C:", but only as the first segment of a file path.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    }
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    percent_encode_byte(buffer, static_cast<unsigned char>(c), PercentEncodeSet::path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded, so
                    // that the path cannot end in a space once they are gone.
                    if (remaining.starts_with('?') || remaining.starts_with('#'))
                        url.opaque_path += "%20";
                    else
                        url.opaque_path += ' ';
                } else if (c != kEof) {
                    // Bytes other than '?', '#' and space are encoded only if the c0_control set
                    // holds them.
                    percent_encode_byte(url.opaque_path, static_cast<unsigned char>(c), PercentEncodeSet::c0_control);
                }
                break;

            case State::Query:
                // The whole query is gathered first and encoded when '#' or the end arrives.
                // Special schemes use a different encode set.
                if (c == '#' || c == kEof) {
                    percent_encode(*url.query, buffer,
                                   url.special() ? PercentEncodeSet::special_query : PercentEncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                // Fragment bytes are encoded one at a time as they arrive; EOF adds nothing.
                if (c != kEof)
                    percent_encode_byte(*url.fragment, static_cast<unsigned char>(c), PercentEncodeSet::fragment);
                break;
        }
        // Stops after a pass that handled EOF. A state that moved p back instead gets EOF again on
        // the next pass.
        if (p >= n) break;
        ++p;
    }
    return url;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public API

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme + "://" + host;
    if (port) out += ':' + std::to_string(*port);
    return out;
}

bool operator==(const Origin& a, const Origin& b) {
    // An opaque origin is unequal to every origin, including itself.
    if (a.opaque || b.opaque) return false;
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, c_.scheme_end); }

std::string_view Url::username() const {
    return std::string_view(href_).substr(c_.username_begin, c_.username_end - c_.username_begin);
}

std::string_view Url::password() const {
    return std::string_view(href_).substr(c_.password_begin, c_.password_end - c_.password_begin);
}

std::optional<std::string_view> Url::host() const {
    if (!c_.has_host) return std::nullopt;
    return std::string_view(href_).substr(c_.host_begin, c_.host_end - c_.host_begin);
}

std::optional<uint16_t> Url::port() const { return c_.port; }

std::optional<uint16_t> Url::port_or_default() const {
    if (c_.port) return c_.port;
    return default_port(scheme());
}

std::string_view Url::path() const {
    return std::string_view(href_).substr(c_.path_begin, c_.path_end - c_.path_begin);
}

std::optional<std::string_view> Url::query() const {
    if (!c_.query_begin) return std::nullopt;
    // When there is a fragment, the query ends one byte before it, leaving out the '#'.
    const uint32_t end = c_.fragment_begin ? *c_.fragment_begin - 1 : static_cast<uint32_t>(href_.size());
    return std::string_view(href_).substr(*c_.query_begin, end - *c_.query_begin);
}

std::optional<std::string_view> Url::fragment() const {
    if (!c_.fragment_begin) return std::nullopt;
    return std::string_view(href_).substr(*c_.fragment_begin);
}

bool Url::is_special() const { return is_special_scheme(scheme()); }

Origin Url::origin() const {
    const std::string_view s = scheme();
    if (s == "blob") {
        auto inner = parse_url(path());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https"))
            return inner->origin();
        return Origin{};
    }
    // Only these schemes get a tuple origin. "file" and every other scheme return Origin{}.
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        Origin o;
        o.opaque = false;
        o.scheme = std::string(s);
        o.host = std::string(host().value_or(""));
        o.port = port();
        return o;
    }
    return Origin{};
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    // A URL without a query gives an empty list, because an empty input yields only one empty
    // piece and empty pieces are skipped.
    return parse_urlencoded(query().value_or(""));
}

Result<Url> parse_url(std::string_view input, const Url* base) {
    std::optional<Record> base_record;
    // The base is converted to a Record on every call, because basic_parse copies fields from it
    // piece by piece.
    if (base) base_record = record_of(*base);
    auto record = basic_parse(input, base_record ? &*base_record : nullptr);
    if (!record) return record.error();
    return url_of(record.value());
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        // Only '%' followed by two hex digits is decoded. "%4", "%zz" and a trailing '%' are kept
        // as written. The result may be invalid UTF-8.
        if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view piece : split(input, '&')) {
        // Empty pieces are skipped, and a piece without '=' gets an empty value. For example,
        // "a=1+2&&b" gives ("a", "1 2") and ("b", "").
        if (piece.empty()) continue;
        std::string_view name = piece, value;
        if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
            name = piece.substr(0, eq);
            value = piece.substr(eq + 1);
        }
        const auto decode = [](std::string_view s) {
            std::string plus(s);
            // '+' is replaced before percent-decoding, so "%2B" still decodes to '+'.
            std::replace(plus.begin(), plus.end(), '+', ' ');
            return utf8_encode(utf8_decode(percent_decode(plus)));
        };
        // Names and values pass through utf8_decode and utf8_encode, so invalid UTF-8 in them
        // becomes U+FFFD.
        out.emplace_back(decode(name), decode(value));
    }
    return out;
}

}  // namespace lumivora
