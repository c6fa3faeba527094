// The web-platform-tests URL data (tests/data/wpt-url) run through the
// parser: the cases browsers are checked against. Every case must pass except
// those in the list of known differences below, and every listed case must
// still differ, so that the list stays true when the parser or ICU changes.

#include "lumivora/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivora {
namespace {

using nlohmann::json;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string data_path(std::string_view name) {
    return std::string(LUMIVORA_TEST_DATA_DIR) + "/wpt-url/" + std::string(name);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The \uXXXX escape at text[i] (text[i] == '\\'), or -1 when there is none.
long escaped_unit(std::string_view text, size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    for (size_t k = i + 2; k < i + 6; ++k)
        if (!is_hex_digit(text[k])) return -1;
    return std::stol(std::string(text.substr(i + 2, 4)), nullptr, 16);
}

// The data holds a few JavaScript strings with lone surrogates, which no
// UTF-8 reader accepts; they become U+FFFD, as a browser's UTF-16 to UTF-8
// conversion makes them.
std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const long unit = escaped_unit(text, i);
        if (unit < 0) {  // another escape: copy it whole
            out += text.substr(i, 2);
            ++i;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long next = escaped_unit(text, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out += text.substr(i, 12);
                i += 11;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) out += "\\uFFFD";
        else out += text.substr(i, 6);
        i += 5;
    }
    return out;
}

json load(std::string_view name) {
    const std::string text = read_file(data_path(name));
    EXPECT_FALSE(text.empty()) << "cannot read " << data_path(name);
    return json::parse(replace_lone_surrogates(text));
}

// A case that differs, in a form that can be printed and looked up: the input
// and base as JSON strings.
std::string case_key(const json& input, const json& base = nullptr) {
    std::string key = input.dump(-1, ' ', true);
    if (!base.is_null()) key += " against " + base.dump(-1, ' ', true);
    return key;
}

std::string describe(const Url& url) { return url.href(); }

// The components as the URL API of a browser shows them.
struct Shown {
    std::string href, protocol, username, password, host, hostname, port, pathname, search,
        hash, origin;
};

Shown show(const Url& url) {
    Shown s;
    s.href = url.href();
    s.protocol = std::string(url.scheme()) + ":";
    s.username = url.username();
    s.password = url.password();
    s.hostname = url.host().value_or("");
    s.port = url.port() ? std::to_string(*url.port()) : "";
    s.host = s.hostname + (s.port.empty() ? "" : ":" + s.port);
    s.pathname = url.path();
    s.search = url.query() && !url.query()->empty() ? "?" + std::string(*url.query()) : "";
    s.hash = url.fragment() && !url.fragment()->empty() ? "#" + std::string(*url.fragment()) : "";
    s.origin = url.origin().serialize();
    return s;
}

// The parsed URL's serialisation must parse to itself: a host that the parser
// writes must be one it accepts.
std::string round_trip_problem(const Url& url) {
    auto again = parse_url(url.href());
    if (!again.ok()) return "serialisation " + url.href() + " fails: " + again.error().message;
    if (again.value().href() != url.href())
        return "serialisation " + url.href() + " parses to " + again.value().href();
    return {};
}

// Empty when the case passes, else what differs.
std::string check_url_case(const json& c) {
    std::optional<Url> base;
    if (!c["base"].is_null()) {
        auto b = parse_url(c["base"].get<std::string>());
        if (!b.ok()) {
            if (c.value("failure", false)) return {};
            return "base fails: " + b.error().message;
        }
        base = b.value();
    }
    auto r = parse_url(c["input"].get<std::string>(), base ? &*base : nullptr);
    if (c.value("failure", false)) return r.ok() ? "parses as " + describe(r.value()) : "";
    if (!r.ok()) return "fails: " + r.error().message;
    const Shown s = show(r.value());
    const std::pair<const char*, const std::string*> fields[] = {
        {"href", &s.href},         {"protocol", &s.protocol}, {"username", &s.username},
        {"password", &s.password}, {"host", &s.host},         {"hostname", &s.hostname},
        {"port", &s.port},         {"pathname", &s.pathname}, {"search", &s.search},
        {"hash", &s.hash},         {"origin", &s.origin},
    };
    std::string problem;
    for (const auto& [name, value] : fields) {
        if (!c.contains(name)) continue;
        const std::string expected = c[name].get<std::string>();
        if (*value != expected)
            problem += std::string(name) + " " + json(*value).dump() + " (expected " +
                       json(expected).dump() + ") ";
    }
    if (!problem.empty()) return problem;
    return round_trip_problem(r.value());
}

// IdnaTestV2.json and toascii.json: a host in "https://<input>/x".
std::string check_host_case(const json& c) {
    const std::string input = c["input"].get<std::string>();
    auto r = parse_url("https://" + input + "/x");
    if (c["output"].is_null()) return r.ok() ? "parses as " + describe(r.value()) : "";
    if (!r.ok()) return "fails: " + r.error().message;
    const std::string output = c["output"].get<std::string>();
    const std::string expected_href = "https://" + output + "/x";
    if (r.value().href() != expected_href || r.value().host() != output)
        return "parses as " + describe(r.value()) + " (expected " + expected_href + ")";
    return round_trip_problem(r.value());
}

struct Tally {
    size_t cases = 0, passed = 0;
};

// Runs every case of a data set, and compares what differs with the known
// differences.
template <class Check, class Key>
Tally run_data_set(std::string_view name, Check check, Key key,
                   const std::set<std::string>& known) {
    Tally t;
    std::set<std::string> differing;
    for (const json& c : load(name)) {
        if (!c.is_object()) continue;  // a comment
        // An empty host cannot be written as "https:///x"; the URL tests skip it too.
        if (c.contains("output") && c["input"] == "") continue;
        ++t.cases;
        const std::string problem = check(c);
        if (problem.empty()) {
            ++t.passed;
            continue;
        }
        const std::string k = key(c);
        differing.insert(k);
        if (!known.contains(k)) ADD_FAILURE() << name << ": " << k << ": " << problem;
    }
    for (const std::string& k : known)
        if (!differing.contains(k)) ADD_FAILURE() << name << ": " << k << " passes now; drop it from the known differences";
    std::printf("%.*s: %zu of %zu cases pass\n", static_cast<int>(name.size()), name.data(),
                t.passed, t.cases);
    return t;
}

std::set<std::string> keys(std::initializer_list<const char*> json_strings) {
    std::set<std::string> out;
    for (const char* s : json_strings) out.insert(json::parse(s).dump(-1, ' ', true));
    return out;
}

// Cases of IdnaTestV2.json that ICU 72 cannot pass: each hinges on Unicode data newer
// than its own.
const std::set<std::string> kIdnaTestV2Known = keys({
        // UTS #46 maps U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF since
        // Unicode 15.1; ICU 72 (Unicode 15.0) still maps it to "ss". WebKit on
        // this system gives "ss" too.
        R"("FA\u1e9e.de")",
        R"("FA\u1e9e.DE")",
        // Georgian capital letters U+10A0..U+10C5: disallowed in ICU 72's IDNA
        // data, mapped to their small letters (U+2D00..U+2D25) since Unicode 16.
        R"("=\u0338\u1899>\u0338.\u1109\u1169\u11be-\u1874\u10a0")",
        R"("\u2260\u1899\u226f.\uc1a3-\u1874\u10a0")",
        R"("\ud83a\udd25\udb40\udd6e\uff0e\u1844\u10ae")",
        R"("\ud83a\udd25\udb40\udd6e.\u1844\u10ae")",
        R"("\ud83a\udd03\udb40\udd6e.\u1844\u10ae")",
        R"("\ud83a\udd03.\u1844\u10ae")",
        R"("\ud83a\udd03\udb40\udd6e\uff0e\u1844\u10ae")",
        R"("\ud83a\udd25.\u1844\u10ae")",
        R"("\u00df\uff61\ud800\udef3\u10ac\u0fb8")",
        R"("\u00df\u3002\ud800\udef3\u10ac\u0fb8")",
        R"("SS\u3002\ud800\udef3\u10ac\u0fb8")",
        R"("Ss\u3002\ud800\udef3\u10ac\u0fb8")",
        R"("SS.\ud800\udef3\u10ac\u0fb8")",
        R"("Ss.\ud800\udef3\u10ac\u0fb8")",
        R"("SS\uff61\ud800\udef3\u10ac\u0fb8")",
        R"("Ss\uff61\ud800\udef3\u10ac\u0fb8")",
        R"("\u10ba\ud800\udef8\udb40\udd04\u3002\ud835\udfdd\ud7f6\u103a")",
        R"("\u10ba\ud800\udef8\udb40\udd04\u30025\ud7f6\u103a")",
        R"("\u10ba\ud800\udef8.5\ud7f6\u103a")",
        R"("\u3002\u3002\u10a3\u226f")",
        R"("\u3002\u3002\u10a3>\u0338")",
        R"("SS\uaaf6\u18a5.\u22b6\u10c1\u10b6")",
        R"("Ss\uaaf6\u18a5.\u22b6\u10c1\u2d16")",
        R"("\u10ba.\u03a3")",
        R"("\u10ba.\u03c2")",
        R"("\u10ba.\u03c3")",
        R"("\u10a1\u755d.<\u0338")",
        R"("\u10a1\u755d.\u226e")",
        R"("\u03c2\u10c5\u3002\u075a")",
        R"("\u03a3\u10c5\u3002\u075a")",
        R"("\u03a3\u10c5.\u075a")",
        R"("\ud802\ude57.\u10a9\u10b5")",
        R"("\ud802\ude57.\u10a9\u2d15")",
        R"("\u10b5\u3002\u06f0\u226e\u00df\u0745")",
        R"("\u10b5\u3002\u06f0<\u0338\u00df\u0745")",
        R"("\u10b5\u3002\u06f0\u226eSS\u0745")",
        R"("\u10b5\u3002\u06f0<\u0338SS\u0745")",
        R"("\u10b5\u3002\u06f0\u226eSs\u0745")",
        R"("\u10b5\u3002\u06f0<\u0338Ss\u0745")",
        R"("\u10b5.\u06f0<\u0338SS\u0745")",
        R"("\u10b5.\u06f0\u226eSS\u0745")",
        R"("\u10b5.\u06f0\u226eSs\u0745")",
        R"("\u10b5.\u06f0<\u0338Ss\u0745")",
        R"("\u10b6\u0366.")",
        R"("\u08bb.\u10a3\ud838\udc12")",
        R"("\u650c\uabed.\u1896-\u10b8")",
        R"("\ud83c\udcb4\u10ab.\u226e")",
        R"("\ud83c\udcb4\u10ab.<\u0338")",
        R"("\u10c1\u10b16\u0318\u3002\u00df\u1b03")",
        R"("\u10c1\u10b16\u0318\u3002SS\u1b03")",
        R"("\u10c1\u2d116\u0318\u3002Ss\u1b03")",
        R"("\u10c1\u10b16\u0318.SS\u1b03")",
        R"("\u10c1\u2d116\u0318.Ss\u1b03")",
        // Other code points that ICU 72's IDNA data disallows and newer data maps
        // or ignores (the code points follow each case).
        // U+2F868 U+2F874 U+2F91F U+2F95F U+2F9BF
        R"("\uf951\ud87e\udc68\ud87e\udc74\ud87e\udd1f\ud87e\udd5f\ud87e\uddbf")",
        R"("\ua846\u3002\u2183\u0fb5\ub1ae-")",  // U+2183
        R"("\ua846\u3002\u2183\u0fb5\u1102\u116a\u11c1-")",  // U+2183
        R"("\u2132\u17d2.=\u0338")",  // U+2132
        R"("\u2132\u17d2.\u2260")",  // U+2132
        R"("\ua9d0\u04c0\u1baa\u08f6\uff0e\ub235")",  // U+04C0
        R"("\ua9d0\u04c0\u1baa\u08f6\uff0e\u1102\u116f\u11bc")",  // U+04C0
        R"("\ua9d0\u04c0\u1baa\u08f6.\ub235")",  // U+04C0
        R"("\ua9d0\u04c0\u1baa\u08f6.\u1102\u116f\u11bc")",  // U+04C0
        R"("\u06b9\uff0e\u1873\u115f")",  // U+115F
        R"("\u06b9.\u1873\u115f")",  // U+115F
        R"("\ud83d\udd7c\uff0e\uffa0")",  // U+FFA0
        R"("\ud83d\udd7c.\u1160")",  // U+1160
        R"("\ud834\udd75\u30029\ud838\udc08\u4b3a1.")",  // U+1D175
        R"("\u17b4.\ucb87-")",  // U+17B4
        R"("\u17b4.\u110d\u1170\u11ae-")",  // U+17B4
        // Code points assigned after Unicode 15.0 (CJK Extension J).
        R"("\ud88a\udd3120.\u97f3.\ua8661.")",
        R"("\ud88a\udf9a9\ua369\u17d3.ss")",
        R"("\ud88a\udf9a9\ua369\u17d3.SS")",
});

// Cases of toascii.json that ICU 72 cannot pass: each hinges on Unicode data newer
// than its own.
const std::set<std::string> kToAsciiKnown = keys({
        // UTS #46 maps U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF since
        // Unicode 15.1; ICU 72 (Unicode 15.0) still maps it to "ss". WebKit on
        // this system gives "ss" too.
        R"("\u1e9e.com")",
        R"("\u1e9e.foo.com")",
        // Other code points that ICU 72's IDNA data disallows and newer data maps
        // or ignores (the code points follow each case).
        R"("look\u180eout.net")",  // U+180E
        R"("look\u206bout.net")",  // U+206B
        R"("\u04c0.com")",  // U+04C0
        R"("\ud87e\udc68.com")",  // U+2F868
        R"("\u2183.com")",  // U+2183
});

// Every case of urltestdata.json passes.
TEST(WptUrl, UrlTestData) {
    const std::set<std::string> known = {};
    const Tally t = run_data_set(
        "urltestdata.json", check_url_case,
        [](const json& c) { return case_key(c["input"], c["base"]); }, known);
    EXPECT_GT(t.cases, 800u);
}

TEST(WptUrl, IdnaTestV2) {
    const Tally t = run_data_set(
        "IdnaTestV2.json", check_host_case, [](const json& c) { return case_key(c["input"]); },
        kIdnaTestV2Known);
    EXPECT_GT(t.cases, 2600u);
}

TEST(WptUrl, ToAscii) {
    const Tally t = run_data_set(
        "toascii.json", check_host_case, [](const json& c) { return case_key(c["input"]); },
        kToAsciiKnown);
    EXPECT_GT(t.cases, 80u);
}

}  // namespace
}  // namespace lumivora
