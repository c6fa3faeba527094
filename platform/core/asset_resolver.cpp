/*
 * Turns request paths into bundled assets. asset_url builds the address an asset is loaded from,
 * out of asset_scheme and asset_host. resolve_asset percent-decodes a request path and looks up a
 * fixed list of candidate keys in order; the first hit returns its bytes with a media type taken
 * from the file extension.
 */
#include "lumivora/platform/asset_resolver.hpp"

#include <array>

#include "lumivora/url.hpp"

namespace lumivora::platform {

std::string asset_url(std::string_view path) {
    std::string url;
    url.append(asset_scheme).append("://").append(asset_host).append("/");
    // Only one leading slash is dropped, so "/a.js" and "a.js" give the same URL.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    url.append(path);
    return url;
}

std::string media_type_for(std::string_view key) {
    struct Entry {
        std::string_view extension, type;
    };
    static constexpr std::array<Entry, 10> types{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webmanifest", "application/manifest+json"},
    }};
    auto slash = key.rfind('/');
    auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    for (const auto& entry : types) {
        // The name must be longer than the extension, so a file named just ".html" is not typed.
        // Matching is case-sensitive, so ".HTML" falls through to octet-stream.
        if (name.size() > entry.extension.size() && name.ends_with(entry.extension)) {
            return std::string(entry.type);
        }
    }
    return "application/octet-stream";
}

std::optional<ResolvedAsset> resolve_asset(const AssetProvider& assets, std::string_view url_path) {
    // One trailing slash is removed, so "/docs/" tries "docs", then "docs.html", then
    // "docs/index.html".
    if (url_path.ends_with('/')) url_path.remove_suffix(1);
    std::string path = percent_decode(url_path);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    // The last candidate, "index.html", is returned for any path nothing else matched, as long as
    // the provider has that asset.
    const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "index.html"};
    for (const auto& candidate : candidates) {
        std::string key = "/" + candidate;
        if (auto bytes = assets.get(key)) {
            return ResolvedAsset{key, media_type_for(key), std::move(*bytes)};
        }
    }
    return std::nullopt;
}

}  // namespace lumivora::platform
