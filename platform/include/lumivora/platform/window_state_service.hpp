#pragma once
// The window-state service: remembers each window's size, position and state
// between runs, per window label, in window_state::file_name in the
// application's configuration folder ($XDG_CONFIG_HOME, or ~/.config, then
// the bundle identifier). It reads the file while the application is built,
// restores every new window before it first appears, follows its moves,
// resizes and closing, and writes the file on exit. It also writes the file
// a second after the windows last changed (only when that changes the file),
// so that a run ended without an exit event, by the loss of the display or a
// kill, keeps its windows' places. The file is never a reason to stop: an
// unusable file gives an empty table, a failed save is ignored, and neither
// is reported.

#include <memory>

#include "lumivora/platform/service.hpp"
#include "lumivora/platform/window_state.hpp"

namespace lumivora::platform {

class WindowStateService : public Service {
public:
    explicit WindowStateService(window_state::StateFlags flags = window_state::state_flag::all);
    ~WindowStateService() override;

    std::string_view name() const override { return "window-state"; }
    // Reads the file into the table.
    Result<void> initialise(App& app, const Json* settings) override;
    // Puts the saved geometry back before the window is first shown.
    void on_window_building(App& app, const Window& window) override;
    // Shows and focuses the window, records a window seen for the first time,
    // and starts following it.
    void on_window_created(App& app, const Window& window) override;
    // Takes the state of every window still open and writes the file.
    void on_exit(App& app) override;

    struct Tracker;  // the table and its locks, shared with the window's signal handlers

private:
    std::shared_ptr<Tracker> tracker_;
};

}  // namespace lumivora::platform
