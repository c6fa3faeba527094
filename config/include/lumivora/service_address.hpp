#pragma once
// Addresses on the service: its base URL (a build setting, which may end in
// slashes) followed by a path of the app's.

#include <string>
#include <string_view>

namespace lumivora {

// `path` (starting with '/') after `base_url` without its trailing slashes,
// so that "https://hoc.lumivora.vn/" and "https://hoc.lumivora.vn" give the
// same address. CMake derives the default update endpoint by the same rule.
inline std::string service_address(std::string_view base_url, std::string_view path) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    std::string address(base_url);
    address += path;
    return address;
}

}  // namespace lumivora
