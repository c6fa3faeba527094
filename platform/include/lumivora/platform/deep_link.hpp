#pragma once
// The deep-link service: URLs of the application's own schemes that the
// program is opened with. On Linux the desktop entry registers the schemes
// (x-scheme-handler/…) and the desktop starts the program with the URL as an
// argument; a launch while a copy runs reaches that copy through the
// single-instance channel, and its URLs are announced there as the event
// "deep-link://new-url".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/app_context.hpp"
#include "lumivora/platform/service.hpp"
#include "lumivora/result.hpp"
#include "lumivora/url.hpp"

namespace lumivora::platform {

// Raised on the main thread with a JSON array of the URLs' serialisations,
// in the order they were given.
inline constexpr std::string_view deep_link_new_url_event = "deep-link://new-url";

// The schemes of the service's settings, {"desktop": {"schemes": [...]}},
// in lower case; none without settings. Any other shape is an error.
Result<std::vector<std::string>> deep_link_schemes(const Json* settings);

// The arguments that parse as URLs of one of `schemes`, in order.
std::vector<Url> deep_link_urls(std::span<const std::string> arguments, const std::vector<std::string>& schemes);

// The new-URL event's payload for `urls`.
std::string deep_link_payload(const std::vector<Url>& urls);

class DeepLink : public Service {
public:
    std::string_view name() const override { return "deep-link"; }
    // Keeps the launch URLs, and listens to the single-instance guard (when
    // one is registered before this service) for those of later launches.
    Result<void> initialise(App& app, const Json* settings) override;

    // The URLs the application was launched with; empty when none.
    Result<std::vector<Url>> get_current() const;

private:
    std::vector<std::string> schemes_;
    std::vector<Url> launch_urls_;
};

}  // namespace lumivora::platform
