// Deep links from a launch's arguments (separated by zero bytes here) and
// the event payload that carries them to the shell. The payload made from the
// accepted links reads back as the same links; a sign-in link yields only the
// service's own finishing address with a well-formed token; any other payload
// text is read or refused without harm.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "lumivora/platform/deep_link.hpp"
#include "deep_link.hpp"

using namespace lumivora;

namespace {

const shell::ServiceBase& service() {
    static const shell::ServiceBase base = shell::read_service_base("https://hoc.lumivora.vn").value();
    return base;
}
constexpr std::string_view finish_prefix = "https://hoc.lumivora.vn/dang-nhap-app/nhan?ve=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    std::vector<std::string> arguments;
    for (std::string_view piece : fuzz::fields(text, 16, '\0')) arguments.emplace_back(piece);

    static const std::vector<std::string> schemes{"lumivora"};
    const std::vector<Url> urls = platform::deep_link_urls(arguments, schemes);
    const std::string payload = platform::deep_link_payload(urls);
    auto read = shell::parse_deep_link_payload(payload);
    fuzz::check(read.has_value(), "the payload of accepted links is refused", payload);
    fuzz::check(read->size() == urls.size(), "the payload reads as another number of links", payload);
    for (size_t i = 0; i < urls.size(); ++i) {
        fuzz::check((*read)[i].href() == urls[i].href(), "the payload reads as other links", payload);
    }

    if (auto finish = shell::login_url_from_deep_link(urls, service())) {
        const std::string& href = finish->href();
        fuzz::check(href.starts_with(finish_prefix), "a sign-in link leads elsewhere", href);
        fuzz::check(shell::is_valid_sign_in_token(std::string_view(href).substr(finish_prefix.size())),
                    "a sign-in link carries a malformed token", href);
    }

    if (auto raw = shell::parse_deep_link_payload(text)) (void)shell::login_url_from_deep_link(*raw, service());
    return 0;
}
