#pragma once
// Native message dialogs, shown from a worker that waits for the answer.

#include <optional>
#include <string>
#include <string_view>

#include "lumivora/platform/service.hpp"
#include "lumivora/result.hpp"

namespace lumivora::platform {

enum class MessageLevel { info, warning, error };

struct MessageDialog {
    std::string title;    // the bold headline (and the window's title)
    std::string message;  // the body text beneath it
    MessageLevel level = MessageLevel::info;
    // Accept label first, decline label second; without them a single "OK".
    std::optional<std::string> accept_label;
    std::optional<std::string> decline_label;
};

// The platform service "dialog".
class DialogService : public Service {
public:
    std::string_view name() const override { return "dialog"; }
    Result<void> initialise(App& app, const Json* settings) override;

    // Shows an application-modal dialog on the main thread and waits for
    // the user: true when the accept button (or the single "OK") was
    // chosen. Not callable on the main thread, which must stay free to run
    // the dialog.
    Result<bool> show_blocking(const MessageDialog& dialog);

private:
    App* app_ = nullptr;
};

}  // namespace lumivora::platform
