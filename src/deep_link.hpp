#pragma once
// Sign-in hand-off from deep links, and the single running copy. (The
// platform's deep-link service is lumivora/platform/deep_link.hpp.)

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/platform/app.hpp"
#include "lumivora/url.hpp"
#include "service_base.hpp"

namespace lumivora::shell {

inline constexpr std::string_view deep_link_scheme = "lumivora";
inline constexpr std::string_view sign_in_host = "dang-nhap";
inline constexpr size_t max_sign_in_token_length = 128;
// 1 to 128 ASCII letters, digits, '-' and '_'.
bool is_valid_sign_in_token(std::string_view token);
// The service's address without trailing '/', "/dang-nhap-app/nhan?ve=" and
// the token; nothing when that does not parse.
std::optional<Url> login_finish_url(std::string_view token, const ServiceBase& service);
// The finishing URL of the first sign-in link among `urls` that yields one.
std::optional<Url> login_url_from_deep_link(const std::vector<Url>& urls, const ServiceBase& service);
// A JSON array of URL strings and nothing else; nothing for any other text.
std::optional<std::vector<Url>> parse_deep_link_payload(std::string_view payload);
// Listener of the deep-link service's new-URL event (main thread).
void handle_deep_link_event(platform::App& app, const ServiceBase& service, const platform::Event& event);
// Callback of the single-instance guard (main thread).
void on_second_instance(platform::App& app, std::vector<std::string> arguments, std::string working_directory);

}  // namespace lumivora::shell
