#pragma once
// The web service's address, fixed when the program is built. Start-up reads
// it once; everything that compares with it or builds on it is handed what
// that reading gave.

#include <string>
#include <string_view>

#include "lumivora/result.hpp"
#include "lumivora/service_address.hpp"
#include "lumivora/url.hpp"

namespace lumivora::shell {

struct ServiceBase {
    // As configured: what pages see as __LUMIVORA_URL.
    std::string text;
    // Its parse; compared by origin.
    Url url;

    // `path` under the service: address("/workspace").
    std::string address(std::string_view path) const { return service_address(text, path); }
};

// The report of a build whose address does not parse; the parser's error
// follows after ": ".
inline constexpr std::string_view invalid_service_base_report = "LUMIVORA_URL không phải địa chỉ hợp lệ";

// `text` read as the service's address; an error with the report above when
// it does not parse.
Result<ServiceBase> read_service_base(std::string_view text);

}  // namespace lumivora::shell
