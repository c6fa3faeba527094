#pragma once
// The update flow: check, tell the user as far as the way the check was
// started asks for, and on the user's word install and restart.

#include <optional>
#include <string_view>

#include "lumivora/build_settings.hpp"
#include "lumivora/platform/app.hpp"
#include "lumivora/platform/dialogs.hpp"
#include "lumivora/platform/updater.hpp"
#include "lumivora/result.hpp"

namespace lumivora::shell {

using platform::App;

// manual: from the menu; a failed check and an up-to-date result are shown.
// automatic: at start-up; silent unless a newer version is offered.
enum class UpdateCheckMode { manual, automatic };

// The running version as the dialogs show it, fixed when the program is
// built.
inline constexpr std::string_view running_version_text = build::version;

// What the flow needs from the application; the running app provides it on
// top of the updater and dialog services.
class UpdateFlowHost {
public:
    virtual ~UpdateFlowHost() = default;
    // False when the updater cannot be set up.
    virtual bool set_up() = 0;
    virtual Result<std::optional<platform::UpdateOffer>> check() = 0;
    // Blocks until the user has answered; true for the accept button.
    virtual Result<bool> show(const platform::MessageDialog& dialog) = 0;
    virtual Result<platform::InstallOutcome> download_and_install(const platform::UpdateOffer& offer) = 0;
    // Does not return in the running app.
    virtual void restart() = 0;
};

// The flow's four dialogs, each shown through the host; they return once
// the user has dismissed the dialog. A dialog whose showing fails counts as
// dismissed, and the confirmation then as declined.
void show_update_check_failed_dialog(UpdateFlowHost& host);
void show_up_to_date_dialog(UpdateFlowHost& host);
// True when the user chose "Cập nhật ngay".
bool confirm_update_dialog(UpdateFlowHost& host, std::string_view version);
void show_update_failed_dialog(UpdateFlowHost& host, std::string_view base_url = build::service_base_url);

// One flow, from set-up to its end, on the calling thread. Nothing escapes
// it: a step that throws has failed, and the flow goes on as for any failure
// of that step, to the dialog the mode calls for.
void run_update_flow(UpdateFlowHost& host, UpdateCheckMode mode) noexcept;

// The flow against the running application. Blocks until the flow ends:
// run it off the main thread, which must stay free for the dialogs.
void check_for_updates(App& app, UpdateCheckMode mode);
// The pause between start-up and the automatic check: 4 seconds.
void startup_update_delay();
// startup_update_delay, then a check in automatic mode.
void startup_update_check(App& app);

// Each starts its flow on a thread of its own and returns at once; nothing
// waits for the flow. A flow that waits for the network or for the user
// must not hold one of the runtime's few task workers.
void start_update_check(App& app, UpdateCheckMode mode);
void start_startup_update_check(App& app);

}  // namespace lumivora::shell
