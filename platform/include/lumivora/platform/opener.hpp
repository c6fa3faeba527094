#pragma once
// The opener service: hands addresses and files to the desktop, for what the
// application itself does not show.

#include <optional>
#include <string>
#include <string_view>

#include "lumivora/platform/service.hpp"
#include "lumivora/result.hpp"

namespace lumivora::platform {

// What `Opener::open_url` hands the desktop for `url`, or nothing when it
// must not leave the application. A mail address ("mailto:") keeps only the
// header fields mail programs read as the message's text or its recipients
// (to, cc, bcc, subject, body, in-reply-to; names compared without case and
// after percent-decoding, as mail programs read them), each byte for byte and
// in its place, and loses its fragment; a field such as "attach" could have
// the mail program attach a local file the page chose. Any other address is
// handed on as it is.
std::optional<std::string> address_for_desktop(std::string_view url);

class Opener final : public Service {
public:
    std::string_view name() const override { return "opener"; }
    Result<void> initialise(App& app, const Json* settings) override;

    // Hands `url` to the user's default application for its scheme (the
    // default browser for web addresses), as `address_for_desktop` makes it;
    // fails when that refuses it. Callable from any thread; the launch itself
    // completes on the main loop, and its failure is not reported.
    Result<void> open_url(std::string_view url) const;

    // Shows the file selected in the file manager; when no file manager
    // answers for that, opens the folder holding it. Fails when the path
    // does not resolve to an existing file. Callable from any thread.
    Result<void> reveal_item(std::string_view path) const;

private:
    App* app_ = nullptr;
};

}  // namespace lumivora::platform
