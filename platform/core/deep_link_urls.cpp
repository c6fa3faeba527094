/*
 * Reads the desktop deep-link schemes from optional settings and keeps the command-line arguments
 * that parse as URLs with one of those schemes, then writes them out as a JSON array of hrefs.
 * deep_link_schemes lowercases every scheme, and deep_link_urls compares each URL's scheme with
 * that list by exact string equality.
 */
#include <algorithm>
#include <cctype>

#include "lumivora/platform/deep_link.hpp"

namespace lumivora::platform {

Result<std::vector<std::string>> deep_link_schemes(const Json* settings) {
    std::vector<std::string> schemes;
    // Absent settings is not an error and gives an empty list, as does a missing "desktop" or
    // "schemes" key below. Only a value that is present but has the wrong shape fails.
    if (!settings) return schemes;
    const Error invalid{R"(deep-link settings must be {"desktop": {"schemes": ["…"]}})"};
    if (!settings->is_object()) return invalid;
    auto desktop = settings->find("desktop");
    if (desktop == settings->end()) return schemes;
    if (!desktop->is_object()) return invalid;
    auto list = desktop->find("schemes");
    if (list == desktop->end()) return schemes;
    if (!list->is_array()) return invalid;
    for (const auto& scheme : *list) {
        // A single bad entry (not a string, or empty) rejects the whole list rather than being
        // skipped.
        if (!scheme.is_string() || scheme.get_ref<const std::string&>().empty()) return invalid;
        std::string lower = scheme.get<std::string>();
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        schemes.push_back(std::move(lower));
    }
    return schemes;
}

std::vector<Url> deep_link_urls(std::span<const std::string> arguments, const std::vector<std::string>& schemes) {
    std::vector<Url> urls;
    for (const auto& argument : arguments) {
        auto url = parse_url(argument);
        if (!url) continue;
        // Arguments that fail to parse or use another scheme are dropped without error, and
        // duplicates are kept in their original order.
        if (std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) continue;
        urls.push_back(std::move(*url));
    }
    return urls;
}

std::string deep_link_payload(const std::vector<Url>& urls) {
    Json list = Json::array();
    for (const auto& url : urls) list.push_back(url.href());
    return list.dump();
}

}  // namespace lumivora::platform
