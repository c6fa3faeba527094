/*
 * Reads the service's address text into a ServiceBase that holds both the original text and its
 * parsed URL.
 */
#include "service_base.hpp"

namespace lumivora::shell {

Result<ServiceBase> read_service_base(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return Error{std::string(invalid_service_base_report) + ": " + url.error().message};
    return ServiceBase{std::string(text), std::move(*url)};
}

}  // namespace lumivora::shell
