#pragma once
// How the window shell answers a request of its own scheme for embedded pages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/asset_provider.hpp"

namespace lumivora::platform {

// Embedded pages are served as asset_scheme://asset_host/<path>.
inline constexpr std::string_view asset_scheme = "lumivora-app";
inline constexpr std::string_view asset_host = "lumivora.localhost";

// The address of an embedded page given by its path ("index.html").
std::string asset_url(std::string_view path);

struct ResolvedAsset {
    std::string key;         // the key that was found, e.g. "/index.html"
    std::string media_type;  // from the key's extension
    std::vector<uint8_t> bytes;
};

// `url_path` is the request's path as written in the URL ("/", "/icon.png",
// "/a%20b/"). Tries the path, the path + ".html", the path + "/index.html"
// and finally "index.html"; nothing when none of them exists.
std::optional<ResolvedAsset> resolve_asset(const AssetProvider& assets, std::string_view url_path);

std::string media_type_for(std::string_view key);

}  // namespace lumivora::platform
