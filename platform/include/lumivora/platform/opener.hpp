#pragma once
// The opener service: hands addresses and files to the desktop, for what the
// application itself does not show.

#include <string>
#include <string_view>

#include "lumivora/platform/service.hpp"
#include "lumivora/result.hpp"

namespace lumivora::platform {

class Opener final : public Service {
public:
    std::string_view name() const override { return "opener"; }
    Result<void> initialise(App& app, const Json* settings) override;

    // Hands `url` to the user's default application for its scheme (the
    // default browser for web addresses). Callable from any thread; the
    // launch itself completes on the main loop, and its failure is not
    // reported.
    Result<void> open_url(std::string_view url) const;

    // Shows the file selected in the file manager; when no file manager
    // answers for that, opens the folder holding it. Fails when the path
    // does not resolve to an existing file. Callable from any thread.
    Result<void> reveal_item(std::string_view path) const;

private:
    App* app_ = nullptr;
};

}  // namespace lumivora::platform
