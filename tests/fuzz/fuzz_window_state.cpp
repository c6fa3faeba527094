// The window-state file. A text that reads as a table writes back to a text
// that reads as the same table; each entry can be planned for restoring on
// ordinary and extreme monitor layouts.

#include <limits>

#include "fuzz_support.hpp"
#include "lumivora/platform/window_state.hpp"

using namespace lumivora::platform::window_state;
namespace fuzz = lumivora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto table = parse_table(fuzz::as_text(data, size));
    if (!table) return 0;
    const std::string text = serialise_table(*table);
    auto again = parse_table(text);
    fuzz::check(again.ok(), "a written table does not read", text);
    fuzz::check(*again == *table, "a written table reads as another table", text);

    constexpr int64_t big = std::numeric_limits<int32_t>::max();
    const Rect monitors[] = {{0, 0, 1920, 1080}, {-2560, -1440, 2560, 1440}, {big, big, big, big}};
    for (const auto& [label, entry] : *table) {
        auto plan = restore_plan(entry, monitors);
        fuzz::check(plan.has_value() != is_default(entry), "a plan for a default entry, or none for another", label);
        Entry copy = entry;
        WindowObservation window{entry.width, entry.height, entry.x, entry.y, entry.maximized, false,
                                 entry.visible, entry.decorated, entry.fullscreen, true};
        follow_geometry(copy, window);
        apply_update_rule(copy, window);
    }
    return 0;
}
