/*
 * Reads the updater settings and the update manifest from parsed JSON, fills the placeholders of
 * an endpoint URL, picks the package for the running build and decides whether a version is
 * offered. Each reader returns the first problem it meets as an Error and stops there.
 * read_manifest takes the version from "version" or "name", checks the optional notes and
 * pub_date, then reads either a "platforms" map or one flat entry at the top level, and exactly
 * one of the two is set. choose_package then tries the keys from BuildTarget::platform_keys in
 * order, most specific first.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "lumivora/platform/updater.hpp"

namespace lumivora::platform {

namespace {

// Every manifest error starts with the same prefix, and `why` follows it.
Error unreadable(const std::string& why) { return Error{"the update manifest is unreadable: " + why}; }

// Optional string: absent and null are the same.
Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>{};
    // A present value that is not a string, such as a number or true, is an error rather than
    // absent.
    if (!found->is_string()) return unreadable(std::string("\"") + key + "\" is not a string");
    return std::optional<std::string>(found->get<std::string>());
}

// Both "url" and "signature" are required. Their types are checked before their absence, so a
// non-string signature is reported even when url is missing; the URL must also parse.
Result<PlatformEntry> read_entry(const Json& object, const std::string& where) {
    if (!object.is_object()) return unreadable(where + " is not an object");
    auto url = optional_string(object, "url");
    if (!url) return url.error();
    auto signature = optional_string(object, "signature");
    if (!signature) return signature.error();
    if (!*url) return unreadable(where + " has no \"url\"");
    if (!*signature) return unreadable(where + " has no \"signature\"");
    auto parsed = parse_url(**url);
    if (!parsed) return unreadable(where + " has an invalid \"url\": " + parsed.error().message);
    return PlatformEntry{std::move(*parsed), std::move(**signature)};
}

// Returns false when the range runs past the end of text, so callers may index it unchecked
// afterwards: digits("12", 0, 4) is false.
bool digits(std::string_view text, size_t from, size_t count) {
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Does no checking of its own; the callers run digits over the same range first. "07" gives 7.
int number(std::string_view text, size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// Removes every leading lowercase 'v', so "vv1.2.0" becomes "1.2.0"; an uppercase 'V' stays.
std::string strip_leading_v(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return std::string(text);
}

// Percent-encodes what a URL must not carry as it is: control characters,
// "+" (which a query would read as a space) and every non-ASCII byte.
std::string encode_version(std::string_view text) {
    // Each encoded byte is written as two uppercase hex digits: '+' (0x2B) becomes "%2B" and byte
    // 0xC3 becomes "%C3".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || byte >= 0x80 || c == '+') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// An absent or null key reads as false. Anything else but a JSON boolean, such as the string
// "true", is an error.
Result<bool> optional_flag(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return false;
    if (!found->is_boolean()) return Error{std::string("updater setting \"") + key + "\" is not true or false"};
    return found->get<bool>();
}

}  // namespace

// "pubkey" must be a string. The five flags default to false. "endpoints" and "windows" are
// optional, and null counts as absent.
Result<UpdaterSettings> read_updater_settings(const Json* settings) {
    if (!settings || !settings->is_object()) return Error{"the updater has no settings"};
    UpdaterSettings out;

    if (auto pubkey = settings->find("pubkey"); pubkey != settings->end() && pubkey->is_string()) {
        out.pubkey = pubkey->get<std::string>();
    } else {
        return Error{"updater setting \"pubkey\" is missing or not a string"};
    }
    // The flags are read before the endpoints, because the https check below needs
    // dangerous_insecure_transport_protocol already set.
    for (auto [key, flag] : {std::pair{"dangerousInsecureTransportProtocol", &out.dangerous_insecure_transport_protocol},
                             std::pair{"dangerousAcceptInvalidCerts", &out.dangerous_accept_invalid_certs},
                             std::pair{"dangerousAcceptInvalidHostnames", &out.dangerous_accept_invalid_hostnames},
                             std::pair{"requireSignedVersion", &out.require_signed_version},
                             std::pair{"allowDowngrades", &out.allow_downgrades}}) {
        auto value = optional_flag(*settings, key);
        if (!value) return value.error();
        *flag = *value;
    }
    if (auto endpoints = settings->find("endpoints"); endpoints != settings->end() && !endpoints->is_null()) {
        if (!endpoints->is_array()) return Error{"updater setting \"endpoints\" is not a list"};
        for (const auto& endpoint : *endpoints) {
            if (!endpoint.is_string()) return Error{"an updater endpoint is not a string"};
            auto url = parse_url(endpoint.get<std::string>());
            if (!url) return Error{"updater endpoint " + endpoint.get<std::string>() + " is not a URL"};
            // An http endpoint, for example, is rejected unless dangerousInsecureTransportProtocol
            // is true.
            if (url->scheme() != "https" && !out.dangerous_insecure_transport_protocol) {
                return Error{"updater endpoint " + url->href() + " does not use https"};
            }
            out.endpoints.push_back(std::move(*url));
        }
    }
    if (auto windows = settings->find("windows"); windows != settings->end() && !windows->is_null()) {
        if (!windows->is_object()) return Error{"updater setting \"windows\" is not an object"};
        if (auto mode = windows->find("installMode"); mode != windows->end() && !mode->is_null()) {
            // The match is exact, so "Quiet" is rejected.
            static constexpr std::string_view modes[] = {"basicUi", "quiet", "passive"};
            if (!mode->is_string() || std::find(std::begin(modes), std::end(modes), mode->get<std::string>()) ==
                                          std::end(modes)) {
                return Error{"updater setting \"windows.installMode\" is not one of basicUi, quiet, passive"};
            }
            out.windows_install_mode = mode->get<std::string>();
        }
    }
    return out;
}

// Most specific first, e.g. "linux-x86_64-folder" then "linux-x86_64"; choose_package takes the
// first key the manifest holds.
std::vector<std::string> BuildTarget::platform_keys() const {
    return {target + "-" + arch + "-" + bundle_type, target + "-" + arch};
}

// Every field is fixed at compile time; an architecture not listed gets "unknown".
BuildTarget build_target() {
    BuildTarget t;
#if defined(__APPLE__)
    t.target = "darwin";
    t.bundle_type = "app";
#else
    t.target = "linux";
    t.bundle_type = "folder";
#endif
#if defined(__x86_64__)
    t.arch = "x86_64";
#elif defined(__aarch64__)
    t.arch = "aarch64";
#elif defined(__i386__)
    t.arch = "i686";
#elif defined(__arm__)
    t.arch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    t.arch = "riscv64";
#else
    t.arch = "unknown";
#endif
    return t;
}

// Only the current version is percent-encoded; target, arch and bundle_type are inserted as they
// stand. The filled text is parsed again, so a replacement that breaks the URL is an error.
Result<Url> endpoint_with_variables(const Url& endpoint, const UrlVariables& variables) {
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", encode_version(to_string(variables.current_version))},
        {"target", variables.target.target},
        {"arch", variables.target.arch},
        {"bundle_type", variables.target.bundle_type},
    };
    std::string text = endpoint.href();
    // The URL writer encodes braces in the path but keeps them in the query.
    for (const auto& [name, value] : values) replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
    for (const auto& [name, value] : values) replace_all(text, "{{" + std::string(name) + "}}", value);
    auto url = parse_url(text);
    if (!url) return Error{"the update endpoint " + text + " is not a URL: " + url.error().message};
    return url;
}

// The shortest valid form, "YYYY-MM-DDTHH:MM:SSZ", has 20 characters, which the size check needs
// before positions up to 19 are read.
bool is_rfc3339_date_time(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
    if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2)) {
        return false;
    }
    if (t[10] != 'T' && t[10] != 't') return false;
    if (!digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) return false;
    const int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
    const int hour = number(t, 11, 2), minute = number(t, 14, 2), second = number(t, 17, 2);
    static constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    // Gregorian rule: 1900 is divisible by 100 but not by 400, so it is not leap; 2000 is. Only
    // leap years allow day 29 of month 2.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > days_in_month[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    // Second 60 is accepted for a leap second.
    if (hour > 23 || minute > 59 || second > 60) return false;
    size_t at = 19;
    // The fraction is optional but needs at least one digit, so ".Z" right after the seconds
    // fails.
    if (at < t.size() && t[at] == '.') {
        size_t start = ++at;
        while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) ++at;
        if (at == start) return false;
    }
    if (at >= t.size()) return false;
    if (t[at] == 'Z' || t[at] == 'z') return at + 1 == t.size();
    if (t[at] != '+' && t[at] != '-') return false;
    // The offset must be exactly "+HH:MM" or "-HH:MM" and end the text.
    if (t.size() != at + 6 || !digits(t, at + 1, 2) || t[at + 3] != ':' || !digits(t, at + 4, 2)) return false;
    return number(t, at + 1, 2) <= 23 && number(t, at + 4, 2) <= 59;
}

// The parse is done without exceptions, so malformed input becomes a discarded value rather than a
// throw.
Result<UpdateManifest> read_manifest(std::string_view body) {
    Json json = Json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded()) return Error{"the update manifest is not JSON"};
    if (!json.is_object()) return unreadable("not an object");

    UpdateManifest manifest;
    const bool has_version = json.contains("version");
    const bool has_name = json.contains("name");
    // "version" and "name" are alternatives; a manifest holding both is rejected rather than one
    // being preferred.
    if (has_version && has_name) return unreadable("it holds both \"version\" and \"name\"");
    const Json* version = has_version ? &json["version"] : has_name ? &json["name"] : nullptr;
    if (!version || !version->is_string()) return unreadable("no version text");
    auto parsed = parse_version(strip_leading_v(version->get<std::string>()));
    if (!parsed) return unreadable("version " + version->get<std::string>() + ": " + parsed.error().message);
    manifest.version = std::move(*parsed);

    auto notes = optional_string(json, "notes");
    if (!notes) return notes.error();
    manifest.notes = std::move(*notes);
    auto date = optional_string(json, "pub_date");
    if (!date) return date.error();
    if (*date && !is_rfc3339_date_time(**date)) return unreadable("pub_date " + **date + " is not an RFC 3339 date-time");
    manifest.pub_date = std::move(*date);

    // When "platforms" is absent or null, the top-level object itself must hold url and signature.
    if (auto platforms = json.find("platforms"); platforms != json.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return unreadable("\"platforms\" is not an object");
        std::map<std::string, PlatformEntry> entries;
        for (const auto& [key, value] : platforms->items()) {
            auto entry = read_entry(value, "platform " + key);
            if (!entry) return entry.error();
            entries.insert_or_assign(key, std::move(*entry));
        }
        manifest.platforms = std::move(entries);
    } else {
        auto entry = read_entry(json, "the manifest");
        if (!entry) return entry.error();
        manifest.flat = std::move(*entry);
    }
    // The whole parsed document is kept, so callers can read it after validation.
    manifest.raw = std::move(json);
    return manifest;
}

// With a platforms map, only that map is searched and a flat entry is not used as a fallback.
Result<PlatformEntry> choose_package(const UpdateManifest& manifest, std::span<const std::string> platform_keys) {
    if (manifest.platforms) {
        for (const auto& key : platform_keys) {
            if (auto found = manifest.platforms->find(key); found != manifest.platforms->end()) return found->second;
        }
        std::string wanted;
        // Joins the keys tried, e.g. "linux-x86_64-folder, linux-x86_64", for the error message.
        for (const auto& key : platform_keys) wanted += (wanted.empty() ? "" : ", ") + key;
        return Error{"the update manifest has no package for " + wanted};
    }
    if (manifest.flat) return *manifest.flat;
    return Error{"the update manifest has no package"};
}

// With running 1.2.0 and offered 1.1.0, the update is offered only when allow_downgrades is set;
// an equal version is never offered.
bool should_offer(const Version& offered, const Version& running, bool allow_downgrades) {
    return allow_downgrades ? offered != running : offered > running;
}

}  // namespace lumivora::platform
