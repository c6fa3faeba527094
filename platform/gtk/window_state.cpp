// The window-state service on GTK: reads the windows' geometry from GDK and
// puts it back, in physical pixels (GDK's logical sizes and positions times
// the window's scale factor).

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "glib_callbacks.hpp"
#include "internals.hpp"
#include "lumivora/platform/window_state_service.hpp"

namespace lumivora::platform {

namespace ws = window_state;

struct WindowStateService::Tracker {
    explicit Tracker(ws::StateFlags f) : flags(f) {}

    const ws::StateFlags flags;
    App* app = nullptr;  // the owner of the service, set when it is initialised
    std::optional<std::filesystem::path> file;  // none when the folder is unknown

    std::mutex table_mutex;
    ws::Table table;
    // What the file holds as far as this run knows: what was read, then what
    // was last written. Main thread only, like the pending save.
    ws::Table on_disk;
    guint pending_save = 0;
    // Set while saved geometry is being applied: what the window reports
    // meanwhile is not the user's doing.
    std::atomic<bool> restoring{false};
};

namespace {

using Tracker = WindowStateService::Tracker;

// What one window's signal handlers and its pending check share.
struct Followed {
    std::shared_ptr<Tracker> tracker;
    std::string label;
    std::weak_ptr<NativeWindow> window;
    guint pending = 0;  // the queued geometry check, if any
};
using FollowedPtr = std::shared_ptr<Followed>;
using TrackerPtr = std::shared_ptr<Tracker>;

class RestoreGuard {
public:
    explicit RestoreGuard(Tracker& t) : tracker_(t) { tracker_.restoring = true; }
    ~RestoreGuard() { tracker_.restoring = false; }
    RestoreGuard(const RestoreGuard&) = delete;
    RestoreGuard& operator=(const RestoreGuard&) = delete;

private:
    Tracker& tracker_;
};

int scale_of(GtkWindow* window) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

int32_t to_i32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
uint32_t to_u32(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); }

// Physical back to GDK's units; positions round down so that a negative
// coordinate stays on the same side.
int logical_position(int32_t physical, int scale) {
    int64_t v = physical;
    return static_cast<int>(v >= 0 ? v / scale : -((-v + scale - 1) / scale));
}

// GDK refuses X windows above 32767 pixels a side, and the header bar and
// frame GTK draws come on top of the inner size: a larger size (from a
// hand-edited file) is cut down here rather than overflowing an int.
constexpr int64_t largest_side = 32000;
int logical_size(uint32_t physical, int scale) {
    return static_cast<int>(std::clamp<int64_t>(int64_t{physical} / scale, 1, largest_side));
}

ws::WindowObservation observe(GtkWindow* window) {
    const int scale = scale_of(window);
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_get_position(window, &x, &y);
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    const GdkWindowState state = native ? gdk_window_get_state(native) : GdkWindowState{};

    ws::WindowObservation seen;
    seen.width = to_u32(int64_t{width} * scale);
    seen.height = to_u32(int64_t{height} * scale);
    seen.x = to_i32(int64_t{x} * scale);
    seen.y = to_i32(int64_t{y} * scale);
    seen.maximized = gtk_window_is_maximized(window) != FALSE;
    seen.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    seen.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    seen.visible = gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
    seen.decorated = gtk_window_get_decorated(window) != FALSE;
    seen.resizable = gtk_window_get_resizable(window) != FALSE;
    return seen;
}

std::vector<ws::Rect> monitors_of(GtkWindow* window) {
    std::vector<ws::Rect> result;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        const int64_t scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        result.push_back({area.x * scale, area.y * scale, area.width * scale, area.height * scale});
    }
    return result;
}

void apply(GtkWindow* window, const ws::RestorePlan& plan) {
    const int scale = scale_of(window);
    if (plan.decorated) gtk_window_set_decorated(window, *plan.decorated);
    if (plan.position) {
        gtk_window_move(window, logical_position(plan.position->x, scale), logical_position(plan.position->y, scale));
    }
    if (plan.size) gtk_window_resize(window, logical_size(plan.size->width, scale), logical_size(plan.size->height, scale));
    if (plan.maximize) gtk_window_maximize(window);
    if (plan.fullscreen) {
        if (*plan.fullscreen) {
            gtk_window_fullscreen(window);
        } else {
            gtk_window_unfullscreen(window);
        }
    }
}

void judge_geometry(const FollowedPtr& followed);
void schedule_save(const TrackerPtr& tracker);

// Just below the priority of GDK's events: runs once the events already
// received have been handled.
constexpr int check_priority = G_PRIORITY_DEFAULT + 1;

void queue_check(const FollowedPtr& followed) {
    if (followed->pending != 0) return;
    followed->pending = add_idle(check_priority, [followed] {
        followed->pending = 0;
        judge_geometry(followed);
    });
}

// Records a move or resize from the window as it is now. The size and the
// state come from the events handled so far and always agree, so a maximised
// window's size is not taken for its normal one (this relies on the window
// manager announcing a maximise before the configure event it causes, as
// openbox does). The position is different: GTK asks the X server where the
// window is, but adds the frame of the state it has heard of so far, so while
// the window manager's next change is still on its way (a maximise right
// after an unmaximise) the position read is neither the old one nor the new
// one. The server sends the events of a change before it answers a later
// question, so such a change is already waiting once the window has been
// read; the position is then judged again after those events are handled.
void judge_geometry(const FollowedPtr& followed) {
    auto native = followed->window.lock();
    Tracker& tracker = *followed->tracker;
    if (!native || !native->window || tracker.restoring) return;
    auto seen = observe(native->window);
    const bool settled = !gdk_display_has_pending(gtk_widget_get_display(GTK_WIDGET(native->window)));
    std::lock_guard lock(tracker.table_mutex);
    ws::Entry& entry = tracker.table[followed->label];
    if (!settled) {
        seen.x = entry.x;
        seen.y = entry.y;
        queue_check(followed);
    }
    ws::follow_geometry(entry, seen, tracker.flags);
    schedule_save(followed->tracker);
}

// On close and on exit. A move the queued check has not judged yet (the
// window closed right after it) is taken first, so that prev_x, prev_y keep
// the place before it.
void take_final_state(Tracker& tracker, ws::Entry& entry, const ws::WindowObservation& seen) {
    if (!tracker.restoring) ws::follow_geometry(entry, seen, tracker.flags);
    ws::apply_update_rule(entry, seen, tracker.flags);
}

void close_requested(const Followed& followed, GtkWindow* window) {
    Tracker& tracker = *followed.tracker;
    const auto seen = observe(window);
    {
        std::lock_guard lock(tracker.table_mutex);
        take_final_state(tracker, tracker.table[followed.label], seen);
    }
    schedule_save(followed.tracker);
}

// Every window that still exists, as it is now.
std::vector<std::pair<std::string, ws::WindowObservation>> observe_open_windows(App& app) {
    std::vector<std::pair<std::string, ws::WindowObservation>> open;
    for (const auto& native : native_windows(app)) {
        if (native->window) open.emplace_back(native->label, observe(native->window));
    }
    return open;
}

void write_file(Tracker& tracker, ws::Table snapshot) {
    if (!tracker.file || !ws::save_table(*tracker.file, snapshot)) return;
    tracker.on_disk = std::move(snapshot);
}

// The file is also written shortly after the windows last changed, with what
// the exit event would write at that moment, so that a session that ends
// without one (the display gone, which GTK answers by ending the process at
// once; a kill; a crash) still finds its windows where it left them. The
// table itself is left as it is: the exit event decides as before.
constexpr guint save_delay_ms = 1000;

void save_after_changes(Tracker& tracker) {
    tracker.pending_save = 0;
    if (!tracker.app) return;
    const auto open = observe_open_windows(*tracker.app);
    ws::Table snapshot;
    {
        std::lock_guard lock(tracker.table_mutex);
        snapshot = tracker.table;
    }
    for (const auto& [label, seen] : open) {
        if (auto entry = snapshot.find(label); entry != snapshot.end()) take_final_state(tracker, entry->second, seen);
    }
    if (snapshot != tracker.on_disk) write_file(tracker, std::move(snapshot));
}

// Starts the delay again at every change, so a drag is saved once it ends.
void schedule_save(const TrackerPtr& tracker) {
    if (tracker->pending_save != 0) g_source_remove(tracker->pending_save);
    tracker->pending_save =
        add_timeout(G_PRIORITY_DEFAULT_IDLE, save_delay_ms, [tracker] { save_after_changes(*tracker); });
}

}  // namespace

WindowStateService::WindowStateService(ws::StateFlags flags) : tracker_(std::make_shared<Tracker>(flags)) {}

WindowStateService::~WindowStateService() {
    // Only a run whose exit event never came (a failed setup) still has one.
    if (tracker_->pending_save != 0) g_source_remove(tracker_->pending_save);
}

Result<void> WindowStateService::initialise(App& app, const Json*) {
    const gchar* base = g_get_user_config_dir();
    const std::string& identifier = app.config().identifier;
    tracker_->app = &app;
    if (!base || !*base || identifier.empty()) return {};
    tracker_->file = std::filesystem::path(base) / identifier / ws::file_name;
    auto table = ws::load_table(*tracker_->file);
    tracker_->on_disk = table;
    std::lock_guard lock(tracker_->table_mutex);
    tracker_->table = std::move(table);
    return {};
}

void WindowStateService::on_window_building(App& app, const Window& handle) {
    auto native = open_native_window(app, handle.label());
    if (!native) return;
    Tracker& tracker = *tracker_;
    RestoreGuard restoring(tracker);
    const auto monitors = monitors_of(native->window);
    std::optional<ws::RestorePlan> plan;
    {
        std::lock_guard lock(tracker.table_mutex);
        auto saved = tracker.table.find(handle.label());
        if (saved != tracker.table.end()) plan = ws::restore_plan(saved->second, monitors, tracker.flags);
    }
    if (plan) apply(native->window, *plan);
}

void WindowStateService::on_window_created(App& app, const Window& handle) {
    auto native = open_native_window(app, handle.label());
    if (!native) return;
    Tracker& tracker = *tracker_;
    {
        RestoreGuard restoring(tracker);
        const auto present = observe(native->window);
        bool show_and_focus = true;
        {
            std::lock_guard lock(tracker.table_mutex);
            auto entry = tracker.table.try_emplace(handle.label()).first;
            // The saved geometry went on while the window was built; what is
            // left of it is whether the window is shown. A window without
            // saved state is taken as it is.
            if (auto plan = ws::restore_plan(entry->second, {}, tracker.flags)) {
                show_and_focus = plan->show_and_focus;
            } else {
                entry->second = ws::record_present(present, tracker.flags);
            }
        }
        if (show_and_focus) gtk_window_present(native->window);
    }
    schedule_save(tracker_);

    auto followed = std::make_shared<Followed>(Followed{tracker_, handle.label(), native, 0});
    connect_signal(native->window, "configure-event", [followed](GtkWidget*, GdkEvent*) -> gboolean {
        judge_geometry(followed);
        return FALSE;
    });
    connect_signal(native->window, "delete-event", [followed](GtkWidget* widget, GdkEvent*) -> gboolean {
        close_requested(*followed, GTK_WINDOW(widget));
        return FALSE;  // the window closes as usual
    });
    // Maximising and full screen come with a configure event too; this
    // catches a change of state that moves nothing.
    connect_signal(native->window, "window-state-event", [followed](GtkWidget*, GdkEventWindowState*) -> gboolean {
        schedule_save(followed->tracker);
        return FALSE;
    });
}

void WindowStateService::on_exit(App& app) {
    Tracker& tracker = *tracker_;
    if (tracker.pending_save != 0) {
        g_source_remove(tracker.pending_save);
        tracker.pending_save = 0;
    }
    // The loop has ended, but windows the quit did not close still exist.
    const auto open = observe_open_windows(app);

    ws::Table snapshot;
    {
        std::lock_guard lock(tracker.table_mutex);
        for (const auto& [label, seen] : open) {
            if (auto entry = tracker.table.find(label); entry != tracker.table.end()) {
                take_final_state(tracker, entry->second, seen);
            }
        }
        snapshot = tracker.table;
    }
    write_file(tracker, std::move(snapshot));
}

}  // namespace lumivora::platform
