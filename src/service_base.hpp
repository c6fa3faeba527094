#pragma once
// The web service's address, fixed when the program is built. Start-up reads
// it once; everything that compares with it or builds on it is handed what
// that reading gave.

#include <string>
#include <string_view>

#include "lumivora/result.hpp"
#include "lumivora/url.hpp"

namespace lumivora::shell {

// `text` without the '/'s it ends with, if any.
std::string_view without_trailing_slashes(std::string_view text);

struct ServiceBase {
    // As configured: what pages see as __LUMIVORA_URL.
    std::string text;
    // Its parse; compared by origin.
    Url url;

    // `text` without trailing '/'s, the start of every address under the
    // service that the shell writes: root + "/workspace", root + "/*".
    std::string_view root() const { return without_trailing_slashes(text); }
};

// The report of a build whose address does not parse; the parser's error
// follows after ": ".
inline constexpr std::string_view invalid_service_base_report = "LUMIVORA_URL không phải địa chỉ hợp lệ";

// `text` read as the service's address; an error with the report above when
// it does not parse.
Result<ServiceBase> read_service_base(std::string_view text);

}  // namespace lumivora::shell
