#pragma once
// Window geometry remembered between runs: the saved record of each window,
// the file that holds them, and the rules that decide what is restored and
// what a window's moves, resizes and closing change. Toolkit-free: the window
// shell feeds in what the window reports (WindowObservation) and applies the
// plan it gets back.
//
// Units are physical pixels: a toolkit that works in logical sizes multiplies
// them by the window's scale factor before they reach these rules.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumivora/result.hpp"

namespace lumivora::platform::window_state {

// The kinds of state that are saved and restored, as bits of a flag value; a
// service is set up with a combination of them.
using StateFlags = uint32_t;
namespace state_flag {
inline constexpr StateFlags size = 1;         // width, height
inline constexpr StateFlags position = 2;     // x, y, prev_x, prev_y
inline constexpr StateFlags maximized = 4;
inline constexpr StateFlags visible = 8;
inline constexpr StateFlags decorations = 16;
inline constexpr StateFlags fullscreen = 32;
inline constexpr StateFlags all = 63;
}  // namespace state_flag

inline constexpr std::string_view file_name = ".window-state.json";

// One window's saved state. Members in the order of the file.
struct Entry {
    uint32_t width = 0;   // inner size
    uint32_t height = 0;
    int32_t x = 0;        // outer position
    int32_t y = 0;
    int32_t prev_x = 0;   // the position before the last recorded move
    int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// A window whose entry equals the default has no saved state at all.
inline bool is_default(const Entry& entry) { return entry == Entry{}; }

// Window label -> saved state. Entries are never removed.
using Table = std::map<std::string, Entry, std::less<>>;

// The file's text: an object of label -> state. A state is an object with all
// ten members (others are skipped) or an array of the ten values in member
// order. Anything else, a member missing, named twice, of the wrong JSON type
// or out of its range, makes the whole text unusable.
Result<Table> parse_table(std::string_view text);

// Pretty-printed with two blanks per level, members in order, no newline
// after the final brace.
std::string serialise_table(const Table& table);

// ---- rules ------------------------------------------------------------------

struct Rect {
    int64_t x = 0, y = 0, width = 0, height = 0;
    // Left and top edges belong to the rectangle, right and bottom do not.
    bool contains(int64_t px, int64_t py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// Whether one of the entry's four corners, from (x, y) to (x + width,
// y + height), lies on one of the monitors.
bool any_corner_on_monitor(const Entry& entry, std::span<const Rect> monitors);

// What a window reports about itself right now.
struct WindowObservation {
    uint32_t width = 0;   // inner size
    uint32_t height = 0;
    int32_t x = 0;        // outer position
    int32_t y = 0;
    bool maximized = false;
    bool minimized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    bool resizable = true;
};

// How to put a window back the way it was, step by step in this order.
struct RestorePlan {
    std::optional<bool> decorated;
    struct Point { int32_t x, y; };
    std::optional<Point> position;  // absent when no corner is on a monitor
    struct Size { uint32_t width, height; };
    std::optional<Size> size;
    bool maximize = false;
    std::optional<bool> fullscreen;
    bool show_and_focus = false;
};

// The plan for a window with this saved entry, or nothing when the entry is
// the default one (the window is then recorded as it is, see record_present).
std::optional<RestorePlan> restore_plan(const Entry& saved, std::span<const Rect> monitors,
                                        StateFlags flags = state_flag::all);

// The entry of a window seen for the first time.
Entry record_present(const WindowObservation& window, StateFlags flags = state_flag::all);

// The window was moved or resized (the toolkit reports both at once). A move
// is a position different from the entry's: the old one becomes prev_x,
// prev_y. Neither is recorded while the window is minimised; the size is not
// recorded while it is maximised, unless it has no decorations or cannot be
// resized (then the maximised size is all there is).
void follow_geometry(Entry& entry, const WindowObservation& window, StateFlags flags = state_flag::all);

// On close and on exit: the state flags always, the size (when both sides
// are above 0) and position only for a window that is neither maximised nor
// minimised, so that those keep the last normal geometry. prev_x, prev_y stay.
void apply_update_rule(Entry& entry, const WindowObservation& window, StateFlags flags = state_flag::all);

// ---- the file ---------------------------------------------------------------

// The table in `file`; empty when the file is missing, unreadable, unusable,
// larger than 16 MiB or not a regular file (a link to one is followed). A
// FIFO or a device at the path is never opened for reading, so it cannot
// make this wait.
Table load_table(const std::filesystem::path& file);

// Writes the table to `file`, creating its folder (and parents) first. The
// old file is replaced in one step: the text goes to a temporary file beside
// it, is flushed to disk and then renamed over the old one, so a crash at any
// point leaves either the old file or the new one. Whatever is at the path (a
// link, a FIFO) is replaced rather than written through. Temporary files that
// earlier saves left behind when they were killed ("<name>.XXXXXX", plain
// files only, never followed links) are removed first.
Result<void> save_table(const std::filesystem::path& file, const Table& table);

// The points of a save, in order, at which a test may stop it (a child that
// kills itself there) to see what a kill at that moment leaves on disk. The
// app passes no hook; only tests call this form.
enum class SaveStep { temporary_created, half_written, written, flushed, renamed };
Result<void> save_table(const std::filesystem::path& file, const Table& table,
                        const std::function<void(SaveStep)>& at_step);

}  // namespace lumivora::platform::window_state
