// The window-state file's text and the rules that keep its entries.

#include "lumivora/platform/window_state.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

namespace lumivora::platform::window_state {

namespace {

using nlohmann::json;

// The kind of value a member takes; each kind decides both the JSON type and the range accepted.
enum class Slot { u32, i32, boolean };

struct Member {
    std::string_view name;
    Slot slot;
};

// The file's member order, which the array form follows as well.
constexpr std::array<Member, 10> members{{
    {"width", Slot::u32},
    {"height", Slot::u32},
    {"x", Slot::i32},
    {"y", Slot::i32},
    {"prev_x", Slot::i32},
    {"prev_y", Slot::i32},
    {"maximized", Slot::boolean},
    {"visible", Slot::boolean},
    {"decorated", Slot::boolean},
    {"fullscreen", Slot::boolean},
}};

// Where a scalar value goes; the caller has checked the slot's type.
void store(Entry& e, size_t index, int64_t number, bool flag) {
    // index follows the order of members: 0 is width and 9 is fullscreen.
    switch (index) {
        case 0: e.width = static_cast<uint32_t>(number); break;
        case 1: e.height = static_cast<uint32_t>(number); break;
        case 2: e.x = static_cast<int32_t>(number); break;
        case 3: e.y = static_cast<int32_t>(number); break;
        case 4: e.prev_x = static_cast<int32_t>(number); break;
        case 5: e.prev_y = static_cast<int32_t>(number); break;
        case 6: e.maximized = flag; break;
        case 7: e.visible = flag; break;
        case 8: e.decorated = flag; break;
        case 9: e.fullscreen = flag; break;
        default: break;
    }
}

// Only the two integer slots are ever passed here; a boolean slot gives false.
bool in_range(Slot slot, int64_t value) {
    if (slot == Slot::u32) return value >= 0 && value <= int64_t{std::numeric_limits<uint32_t>::max()};
    if (slot == Slot::i32) {
        return value >= int64_t{std::numeric_limits<int32_t>::min()} &&
               value <= int64_t{std::numeric_limits<int32_t>::max()};
    }
    return false;
}

// Reads the table straight from the parser's events: the DOM parser would
// keep the last of two equal keys silently, and a duplicated member has to
// make the file unusable.
class TableReader final : public json::json_sax_t {
public:
    // Filled one label at a time as each state closes; it is read once sax_parse succeeds.
    Table table;

    bool null() override { return scalar(Value::other); }
    bool boolean(bool value) override { return scalar(Value::boolean, 0, value); }
    bool number_integer(number_integer_t value) override { return scalar(Value::integer, value); }
    // Values above the int64 maximum cannot fit any member, so they are treated as a wrong type
    // and rejected in a state.
    bool number_unsigned(number_unsigned_t value) override {
        // Beyond every range the members allow.
        if (value > uint64_t{std::numeric_limits<int64_t>::max()}) return scalar(Value::other);
        return scalar(Value::integer, static_cast<int64_t>(value));
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Value::other); }
    bool string(string_t&) override { return scalar(Value::other); }
    bool binary(binary_t&) override { return scalar(Value::other); }

    // The first object is the root, an object under the root starts a state, and an object is
    // accepted deeper only as the value of a member not in the list, which is then skipped.
    bool start_object(std::size_t) override {
        if (skipping_ > 0) return ++skipping_, true;
        switch (place_) {
            case Place::before_root: place_ = Place::root; return true;
            case Place::root: return begin_state(Place::state_object);
            case Place::state_object:
                // An object as the value of a known member, for example "width": {}, makes the
                // file unusable.
                if (field_ == unknown_field) return ++skipping_, true;
                return false;
            default: return false;
        }
    }

    // Under the root a key is a window label. Inside a state it selects the member its value goes
    // to.
    bool key(string_t& name) override {
        if (skipping_ > 0) return true;
        if (place_ == Place::root) {
            label_ = name;
            return true;
        }
        if (place_ != Place::state_object) return false;
        // Reset before the search, so the value of a name outside the list is passed over.
        field_ = unknown_field;
        for (size_t i = 0; i < members.size(); ++i) {
            if (members[i].name != name) continue;
            if (seen_[i]) return false;  // named twice
            seen_[i] = true;
            field_ = i;
        }
        return true;
    }

    bool end_object() override {
        if (skipping_ > 0) return --skipping_, true;
        if (place_ == Place::root) {
            place_ = Place::after_root;
            return true;
        }
        if (place_ != Place::state_object) return false;
        // All ten members must be present, so an object missing fullscreen fails the whole file.
        for (bool seen : seen_) {
            if (!seen) return false;  // a member is missing
        }
        return finish_state();
    }

    // An array directly under the root is a state in array form, with its values in members order.
    // Elsewhere an array is accepted only as an unknown member's value.
    bool start_array(std::size_t) override {
        if (skipping_ > 0) return ++skipping_, true;
        if (place_ == Place::root) return begin_state(Place::state_array);
        if (place_ == Place::state_object && field_ == unknown_field) return ++skipping_, true;
        return false;
    }

    bool end_array() override {
        if (skipping_ > 0) return --skipping_, true;
        // The array form needs exactly ten values; nine, for example, fails here.
        if (place_ != Place::state_array || index_ != members.size()) return false;
        return finish_state();
    }

    // Returning false makes sax_parse stop and report failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Place { before_root, root, state_object, state_array, after_root };
    enum class Value { integer, boolean, other };
    // One past the last index, so it can never match a member.
    static constexpr size_t unknown_field = members.size();

    // A fresh entry and fresh seen flags for each state, so nothing carries over from the state
    // before.
    bool begin_state(Place place) {
        place_ = place;
        entry_ = Entry{};
        seen_.fill(false);
        field_ = unknown_field;
        index_ = 0;
        return true;
    }

    bool finish_state() {
        // Two states under one label: the later one counts.
        table.insert_or_assign(label_, entry_);
        place_ = Place::root;
        return true;
    }

    // For example, in [800, 600, ...] the value 800 goes to index 0 (width) and 600 to index 1
    // (height). A value of -1 or true in the first position would fail the file.
    bool scalar(Value kind, int64_t number = 0, bool flag = false) {
        if (skipping_ > 0) return true;
        size_t index;
        if (place_ == Place::state_object) {
            if (field_ == unknown_field) return true;  // another member's value: skipped
            index = field_;
        } else if (place_ == Place::state_array) {
            if (index_ >= members.size()) return false;  // more than ten values
            index = index_++;
        } else {
            return false;  // the root, or a state, that is not an object or array
        }
        const Slot slot = members[index].slot;
        // For example, 4294967296 for width is out of range, and 3 for maximized is the wrong
        // kind; either fails the file.
        const bool fits = slot == Slot::boolean ? kind == Value::boolean : kind == Value::integer && in_range(slot, number);
        if (!fits) return false;
        store(entry_, index, number, flag);
        return true;
    }

    Place place_ = Place::before_root;
    // While above zero, every event is accepted and ignored until the skipped value's closing
    // bracket brings it back to zero.
    int skipping_ = 0;  // nesting depth inside a skipped member's value
    std::string label_;
    Entry entry_;
    std::array<bool, members.size()> seen_{};
    size_t field_ = unknown_field;
    size_t index_ = 0;
};

}  // namespace

// Malformed JSON, a wrong shape, a duplicated or missing member, and an exception from the parser
// all give the same single error.
Result<Table> parse_table(std::string_view text) {
    TableReader reader;
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const json::exception&) {
        ok = false;
    }
    if (!ok) return Error{"the window-state file is unusable"};
    return std::move(reader.table);
}

// ordered_json writes each state's members in the same order as members, so the saved text also
// reads back as the object form.
std::string serialise_table(const Table& table) {
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [label, e] : table) {
        nlohmann::ordered_json state = nlohmann::ordered_json::object();
        state["width"] = e.width;
        state["height"] = e.height;
        state["x"] = e.x;
        state["y"] = e.y;
        state["prev_x"] = e.prev_x;
        state["prev_y"] = e.prev_y;
        state["maximized"] = e.maximized;
        state["visible"] = e.visible;
        state["decorated"] = e.decorated;
        state["fullscreen"] = e.fullscreen;
        root[label] = std::move(state);
    }
    // A label that is not valid UTF-8 is written with replacement characters
    // rather than failing the whole save.
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The sums are done in int64_t, since x plus width can pass the int32 range. For example, x=-50,
// y=10 and an 800 by 600 size give corners (-50,10), (750,10), (-50,610) and (750,610); one
// monitor containing any of them is enough.
bool any_corner_on_monitor(const Entry& e, std::span<const Rect> monitors) {
    const int64_t left = e.x, top = e.y;
    const int64_t right = left + e.width, bottom = top + e.height;
    const std::array<std::pair<int64_t, int64_t>, 4> corners{{{left, top}, {right, top}, {left, bottom}, {right, bottom}}};
    for (const Rect& monitor : monitors) {
        for (const auto& [cx, cy] : corners) {
            if (monitor.contains(cx, cy)) return true;
        }
    }
    return false;
}

// A default entry gives no plan at all. A part whose flag is off is left unset in the plan, not
// given a value.
std::optional<RestorePlan> restore_plan(const Entry& saved, std::span<const Rect> monitors, StateFlags flags) {
    if (is_default(saved)) return std::nullopt;
    RestorePlan plan;
    if (flags & state_flag::decorations) plan.decorated = saved.decorated;
    // A window saved entirely off every current monitor gets no position, so it is left wherever
    // the system places it.
    if ((flags & state_flag::position) && any_corner_on_monitor(saved, monitors)) {
        // A maximised window's own x, y are those of the maximised frame; the
        // place it had before takes it back when it is unmaximised.
        plan.position = saved.maximized ? RestorePlan::Point{saved.prev_x, saved.prev_y}
                                        : RestorePlan::Point{saved.x, saved.y};
    }
    // A window cannot be given no area at all.
    if ((flags & state_flag::size) && saved.width > 0 && saved.height > 0) {
        plan.size = RestorePlan::Size{saved.width, saved.height};
    }
    // Both the flag and the saved value must be set; otherwise the plan asks for no maximise.
    plan.maximize = (flags & state_flag::maximized) && saved.maximized;
    if (flags & state_flag::fullscreen) plan.fullscreen = saved.fullscreen;
    plan.show_and_focus = (flags & state_flag::visible) && saved.visible;
    return plan;
}

// prev_x and prev_y start equal to x and y, so a window recorded while maximised can still be
// placed when it is restored.
Entry record_present(const WindowObservation& w, StateFlags flags) {
    Entry e;
    if (flags & state_flag::size) {
        e.width = w.width;
        e.height = w.height;
    }
    if (flags & state_flag::position) {
        e.x = e.prev_x = w.x;
        e.y = e.prev_y = w.y;
    }
    if (flags & state_flag::maximized) e.maximized = w.maximized;
    if (flags & state_flag::visible) e.visible = w.visible;
    if (flags & state_flag::decorations) e.decorated = w.decorated;
    if (flags & state_flag::fullscreen) e.fullscreen = w.fullscreen;
    return e;
}

// A minimised window's geometry is not recorded. When the position changes, the old one moves to
// prev: moving from x=100 to 0 on maximise leaves prev_x=100, which restore_plan then uses.
void follow_geometry(Entry& e, const WindowObservation& w, StateFlags flags) {
    if (w.minimized) return;
    if ((flags & state_flag::position) && (w.x != e.x || w.y != e.y)) {
        e.prev_x = e.x;
        e.prev_y = e.y;
        e.x = w.x;
        e.y = w.y;
    }
    // While a decorated, resizable window is maximised, its size is not followed, so the saved
    // size stays the one it had before it was maximised.
    if ((flags & state_flag::size) && !(w.maximized && w.decorated && w.resizable)) {
        e.width = w.width;
        e.height = w.height;
    }
}

// The flags are always copied, but geometry only from a window that is neither maximised nor
// minimised. Unlike follow_geometry, prev_x and prev_y are left untouched, and a zero width or
// height is not recorded.
void apply_update_rule(Entry& e, const WindowObservation& w, StateFlags flags) {
    if (flags & state_flag::maximized) e.maximized = w.maximized;
    if (flags & state_flag::fullscreen) e.fullscreen = w.fullscreen;
    if (flags & state_flag::decorations) e.decorated = w.decorated;
    if (flags & state_flag::visible) e.visible = w.visible;
    if (w.maximized || w.minimized) return;
    if ((flags & state_flag::size) && w.width > 0 && w.height > 0) {
        e.width = w.width;
        e.height = w.height;
    }
    if (flags & state_flag::position) {
        e.x = w.x;
        e.y = w.y;
    }
}

}  // namespace lumivora::platform::window_state
