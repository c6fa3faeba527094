/*
 * Tests the window-state module in three layers: the JSON text of a table of labelled entries, the
 * rules that turn window observations into entries and entries into restore plans, and the file on
 * disk. The text tests pin serialise_table's exact bytes and list which texts parse_table accepts
 * and refuses. The rule tests call record_present, follow_geometry, apply_update_rule and
 * restore_plan in the order a window's life would. The file tests give each case a temporary
 * folder and use FIFOs, symlinks, flock and forked children killed mid-save to check that
 * load_table never blocks and that save_table replaces the file whole and clears leftovers.
 */
#include "lumivora/platform/window_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace lumivora::platform::window_state {
// Readable failure output instead of raw bytes.
void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << e.width << "x" << e.height << " at " << e.x << "," << e.y << " prev " << e.prev_x << ","
        << e.prev_y << (e.maximized ? " maximized" : "") << (e.visible ? " visible" : "")
        << (e.decorated ? " decorated" : "") << (e.fullscreen ? " fullscreen" : "") << "}";
}
}  // namespace lumivora::platform::window_state

namespace {

namespace ws = lumivora::platform::window_state;
namespace fs = std::filesystem;
using ws::Entry;
using ws::Rect;
using ws::Table;
using ws::WindowObservation;

// Arguments follow the field order: width, height, x, y, prev_x, prev_y, then the four flags. The
// defaults describe a visible, decorated window that is neither maximised nor fullscreen, so most
// cases need to give only the geometry.
Entry entry(uint32_t w, uint32_t h, int32_t x, int32_t y, int32_t px, int32_t py, bool maximized = false,
            bool visible = true, bool decorated = true, bool fullscreen = false) {
    return Entry{w, h, x, y, px, py, maximized, visible, decorated, fullscreen};
}

// Sets only the geometry. The flags keep WindowObservation's defaults, and each case sets the ones
// it tests after this call.
WindowObservation seen(uint32_t w, uint32_t h, int32_t x, int32_t y) {
    WindowObservation o;
    o.width = w;
    o.height = h;
    o.x = x;
    o.y = y;
    return o;
}

// Binary mode keeps the bytes exactly as written, so they can be compared with serialise_table's
// output.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using lumivora::test::TempDir;

// ---- the file's text ----------------------------------------------------------

TEST(WindowStateText, IsWrittenByteForByte) {
    // The first entry flips every flag from its default and has a negative x, so each member's
    // spelling and sign are checked. The expected text puts "lumivora-1" before "main".
    const Table table{
        {"lumivora-1", entry(1320, 860, -1600, 0, 40, 30, true, false, false, true)},
        {"main", entry(1440, 900, 120, 64, 100, 50)},
    };
    // Two spaces per level, one member per line, a comma after every member but the last, and no
    // newline after the final brace. Any change to the writer's layout fails this comparison.
    const std::string expected =
        "{\n"
        "  \"lumivora-1\": {\n"
        "    \"width\": 1320,\n"
        "    \"height\": 860,\n"
        "    \"x\": -1600,\n"
        "    \"y\": 0,\n"
        "    \"prev_x\": 40,\n"
        "    \"prev_y\": 30,\n"
        "    \"maximized\": true,\n"
        "    \"visible\": false,\n"
        "    \"decorated\": false,\n"
        "    \"fullscreen\": true\n"
        "  },\n"
        "  \"main\": {\n"
        "    \"width\": 1440,\n"
        "    \"height\": 900,\n"
        "    \"x\": 120,\n"
        "    \"y\": 64,\n"
        "    \"prev_x\": 100,\n"
        "    \"prev_y\": 50,\n"
        "    \"maximized\": false,\n"
        "    \"visible\": true,\n"
        "    \"decorated\": true,\n"
        "    \"fullscreen\": false\n"
        "  }\n"
        "}";
    EXPECT_EQ(ws::serialise_table(table), expected);
    // An empty table is written as two braces with nothing between them.
    EXPECT_EQ(ws::serialise_table({}), "{}");
}

TEST(WindowStateText, RoundTripsEveryValueRange) {
    // Covers the limits of each field: UINT32_MAX and 0 for the unsigned sizes, and INT32_MIN and
    // INT32_MAX for the signed positions. It also uses a label that needs escaping (quote,
    // backslash, newline) and Entry{} itself.
    const Table table{
        {"main", entry(UINT32_MAX, 0, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, true, false, true, false)},
        {"lumivora-7", entry(1, 1, 0, -1, -1, 0, false, true, false, true)},
        {"nhãn \"lạ\"\\\n", entry(960, 640, 10, 20, 30, 40)},
        {"empty", Entry{}},
    };
    auto parsed = ws::parse_table(ws::serialise_table(table));
    // ASSERT stops the test on an error result, so the dereference below only runs on a parsed
    // table.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, table);
}

TEST(WindowStateText, ReadsTheOtherFormsItAccepts) {
    // Its flags differ from the defaults, so a reader that fills in defaults instead of reading
    // each value would not produce this entry.
    const Entry main = entry(1320, 860, 5, 6, 7, 8, true, false, true, false);
    struct Case {
        const char* what;
        const char* text;
        Table expected;
    };
    // The object form may list members in any order and may hold unknown members of any JSON type,
    // including nested objects that use known names; all of them are skipped. The array form holds
    // exactly ten values in field order. "-0" reads as width 0. When a label appears twice, the
    // later state replaces the earlier one, whereas a repeated member inside one state is refused
    // (see the next test).
    const std::vector<Case> cases = {
        {"members in another order, with unknown members of every kind",
         R"({"main": {"fullscreen": false, "extra": {"width": "nested keys are not members", "a": [1, {"x": []}]},
                      "decorated": true, "visible": false, "maximized": true, "prev_y": 8, "prev_x": 7,
                      "y": 6, "x": 5, "height": 860, "width": 1320, "note": null, "n": 1.5, "s": "x"}})",
         {{"main", main}}},
        {"the array form", R"({"main": [1320, 860, 5, 6, 7, 8, true, false, true, false]})", {{"main", main}}},
        {"both forms side by side",
         R"({"main": [1320, 860, 5, 6, 7, 8, true, false, true, false],
             "lumivora-1": {"width": 0, "height": 0, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
                            "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
         {{"main", main}, {"lumivora-1", Entry{}}}},
        {"an empty object", " {} \n", {}},
        {"minus zero is zero", R"({"main": [-0, 860, 5, 6, 7, 8, true, false, true, false]})",
         {{"main", entry(0, 860, 5, 6, 7, 8, true, false, true, false)}}},
        {"a label given twice: the later state counts",
         R"({"main": [1, 1, 0, 0, 0, 0, false, true, true, false],
             "main": [1320, 860, 5, 6, 7, 8, true, false, true, false]})",
         {{"main", main}}},
    };
    for (const auto& c : cases) {
        auto parsed = ws::parse_table(c.text);
        // Stopping at the first refused text keeps *parsed from being read on an error.
        ASSERT_TRUE(parsed.ok()) << c.what;
        EXPECT_EQ(*parsed, c.expected) << c.what;
    }
}

TEST(WindowStateText, RefusesTheWholeFileForOneBadState) {
    // Every text holds one good entry as well: a bad one spoils the file.
    const std::string good = R"("lumivora-1": [1, 2, 3, 4, 5, 6, false, true, true, false])";
    // Nine of the ten members. The cases append "fullscreen", or extra members, to build each
    // variant.
    const std::string all_ten =
        R"("width": 1320, "height": 860, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false, "visible": true, "decorated": true)";
    struct Case {
        const char* what;
        std::string state;  // the value under "main"
    };
    // Each state breaks exactly one rule. Examples: a missing or repeated member; a string,
    // number, null or object where an integer or flag belongs; a fraction, even a whole one; a
    // value out of its field's range; nine or eleven array values; a state that is neither an
    // object nor an array. Range checks: width is unsigned, so 4294967296 (2^32) is one too many.
    // x is signed, so 2147483648 is one past INT32_MAX, and -2147483649 is one below INT32_MIN.
    const std::vector<Case> cases = {
        {"fullscreen missing", "{" + all_ten + "}"},
        {"width -1", R"({"width": -1, "height": 860, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false})"},
        {"a member named twice", "{" + all_ten + R"(, "fullscreen": false, "width": 1320})"},
        {"a flag named twice", "{" + all_ten + R"(, "fullscreen": false, "fullscreen": false})"},
        {"a string where a number belongs", R"({"width": "1320", "height": 860, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false})"},
        {"a number where a flag belongs", "{" + all_ten + R"(, "fullscreen": 0})"},
        {"null for a flag", "{" + all_ten + R"(, "fullscreen": null})"},
        {"a fraction", R"({"width": 1320.5, "height": 860, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false})"},
        {"a whole number written as a fraction", R"([1320.0, 860, 0, 0, 0, 0, false, true, true, false])"},
        {"a width beyond 32 bits", R"([4294967296, 860, 0, 0, 0, 0, false, true, true, false])"},
        {"x beyond 32 bits", R"([1320, 860, 2147483648, 0, 0, 0, false, true, true, false])"},
        {"prev_y below 32 bits", R"([1320, 860, 0, 0, 0, -2147483649, false, true, true, false])"},
        {"a number beyond 64 bits", R"([1320, 860, 0, 0, 0, 99999999999999999999, false, true, true, false])"},
        {"an object inside a member", "{" + all_ten + R"(, "fullscreen": {}})"},
        {"nine values", R"([1320, 860, 0, 0, 0, 0, false, true, true])"},
        {"eleven values", R"([1320, 860, 0, 0, 0, 0, false, true, true, false, false])"},
        {"values out of order", R"([1320, 860, 0, 0, 0, 0, true, false, true, 5])"},
        {"an array inside the array", R"([1320, 860, 0, 0, 0, 0, false, true, true, []])"},
        {"a state that is a number", "5"},
        {"a state that is null", "null"},
    };
    for (const auto& c : cases) {
        // The good entry comes before the bad one, so success would show a bad state being
        // skipped. The whole table must be refused instead.
        const std::string text = "{" + good + ", \"main\": " + c.state + "}";
        EXPECT_FALSE(ws::parse_table(text).ok()) << c.what << ": " << text;
    }

    // Whole-file faults: empty or blank text; a top level that is not an object; an unclosed
    // object; text after the object or a second object; a trailing comma; and two texts containing
    // raw high bytes.
    const std::vector<std::string> broken_files = {
        "",
        "   ",
        "[]",
        "null",
        "\"main\"",
        "{" + good,
        "{" + good + "} trailing",
        "{" + good + "}{}",
        "{" + good + ",}",
        "\xff\xfe{}",
        "{\"m\xc3\": [1, 2, 3, 4, 5, 6, false, true, true, false]}",
    };
    for (const auto& text : broken_files) EXPECT_FALSE(ws::parse_table(text).ok()) << text;
}

// ---- the rules ----------------------------------------------------------------

TEST(WindowStateRules, CornerOnAMonitor) {
    // Two monitors side by side, the left one at negative coordinates.
    const std::vector<Rect> monitors{{-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}};
    struct Case {
        const char* what;
        Entry e;
        bool expected;
    };
    // Monitors are given as x, y, width, height. The left one spans x -1280..0 and y 0..1024; the
    // right one spans x 0..1920 and y 0..1080. A corner on a left or top edge counts, but one on a
    // right or bottom edge does not: x=-1280 is on, x=1920 and y=1080 are off. Example: 800x600 at
    // (1900,1000) has only its top-left corner (1900,1000) inside the right monitor, and that
    // alone is enough.
    const std::vector<Case> cases = {
        {"wholly on the right monitor", entry(800, 600, 100, 100, 0, 0), true},
        {"only the top-left corner on", entry(800, 600, 1900, 1000, 0, 0), true},
        {"only the top-right corner on", entry(800, 600, -2000, 500, 0, 0), true},
        {"only the bottom-left corner on", entry(800, 600, 1900, -590, 0, 0), true},
        {"only the bottom-right corner on", entry(800, 600, -1500, -500, 0, 0), true},
        {"straddling both monitors", entry(800, 600, -400, 100, 0, 0), true},
        {"left edge belongs to the monitor", entry(10, 10, -1280, 0, 0, 0), true},
        {"right edge does not", entry(10, 10, 1920, 1070, 0, 0), false},
        {"bottom edge does not", entry(10, 10, 100, 1080, 0, 0), false},
        {"below the shorter left monitor", entry(100, 20, -1100, 1030, 0, 0), false},
        {"only the middle covers a monitor", entry(5000, 3000, -3000, -1000, 0, 0), false},
        {"on a monitor that is gone", entry(800, 600, 2500, 100, 0, 0), false},
        {"no overflow at the far end", entry(UINT32_MAX, UINT32_MAX, INT32_MAX, INT32_MAX, 0, 0), false},
        {"no overflow from the far start", entry(UINT32_MAX, 10, INT32_MIN, 100, 0, 0), false},
    };
    // The last two cases place far corners beyond the int32 range. Expecting false shows those
    // corners stay far off every monitor instead of wrapping around onto one.
    for (const auto& c : cases) EXPECT_EQ(ws::any_corner_on_monitor(c.e, monitors), c.expected) << c.what;
    // With an empty monitor list no corner can land anywhere, so any entry is off-screen.
    EXPECT_FALSE(ws::any_corner_on_monitor(entry(800, 600, 0, 0, 0, 0), {})) << "no monitor at all";
}

TEST(WindowStateRules, RestorePlanFollowsTheSavedEntry) {
    const std::vector<Rect> screen{{0, 0, 1600, 1000}};

    // Entry{} has zero geometry with visible and decorated set, the same as the all-zero object
    // parsed earlier. restore_plan treats it as nothing saved and returns no plan.
    EXPECT_FALSE(ws::restore_plan(Entry{}, screen).has_value()) << "the default entry is no saved state";

    // A normal entry restores its x, y and size, stays decorated, is neither maximised nor
    // fullscreen, and is shown and focused because visible defaults to true.
    auto normal = ws::restore_plan(entry(1100, 700, 200, 150, 50, 60), screen);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->decorated, true);
    ASSERT_TRUE(normal->position);
    EXPECT_EQ(normal->position->x, 200);
    EXPECT_EQ(normal->position->y, 150);
    ASSERT_TRUE(normal->size);
    EXPECT_EQ(normal->size->width, 1100u);
    EXPECT_EQ(normal->size->height, 700u);
    EXPECT_FALSE(normal->maximize);
    EXPECT_EQ(normal->fullscreen, false);
    EXPECT_TRUE(normal->show_and_focus);

    // Maximised: x, y are the maximised frame's; the place before it is used.
    auto maximized = ws::restore_plan(entry(1100, 700, 0, 0, 200, 150, true), screen);
    // The plan moves the window to prev_x, prev_y (200,150) rather than x, y (0,0), then maximises
    // it.
    ASSERT_TRUE(maximized && maximized->position);
    EXPECT_EQ(maximized->position->x, 200);
    EXPECT_EQ(maximized->position->y, 150);
    EXPECT_TRUE(maximized->maximize);

    // Off every monitor: the position stays where the window was created,
    // the rest still applies.
    auto gone = ws::restore_plan(entry(1100, 700, 3000, 2000, 0, 0, true, false, false, true), screen);
    // All corners of 1100x700 at (3000,2000) lie beyond the 1600x1000 screen, so no position is
    // given. Size, maximise and fullscreen are still applied, the window is left undecorated, and
    // visible=false means it is not shown.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->position);
    ASSERT_TRUE(gone->size);
    EXPECT_EQ(gone->size->width, 1100u);
    EXPECT_TRUE(gone->maximize);
    EXPECT_EQ(gone->fullscreen, true);
    EXPECT_EQ(gone->decorated, false);
    EXPECT_FALSE(gone->show_and_focus);

    // A size with no area cannot be applied; the rest still is.
    auto flat = ws::restore_plan(entry(0, 700, 10, 10, 0, 0), screen);
    // Width 0 drops only the size. The position (10,10) is on screen and is kept.
    ASSERT_TRUE(flat);
    EXPECT_FALSE(flat->size);
    EXPECT_TRUE(flat->position);

    // Only the kinds the service was set up with are restored.
    auto size_only = ws::restore_plan(entry(1100, 700, 200, 150, 0, 0, true, false, false, true), screen,
                                      ws::state_flag::size);
    // With only state_flag::size enabled, every other member of the plan comes back unset or
    // false, even where the entry sets that flag.
    ASSERT_TRUE(size_only);
    EXPECT_TRUE(size_only->size);
    EXPECT_FALSE(size_only->position);
    EXPECT_FALSE(size_only->decorated);
    EXPECT_FALSE(size_only->fullscreen);
    EXPECT_FALSE(size_only->maximize);
    EXPECT_FALSE(size_only->show_and_focus);
}

// On first sight, x and y also become prev_x and prev_y, so a later move has a real place to
// record as the previous one.
TEST(WindowStateRules, RecordsAWindowSeenForTheFirstTime) {
    WindowObservation w = seen(1320, 860, 160, 70);
    w.visible = true;
    EXPECT_EQ(ws::record_present(w), entry(1320, 860, 160, 70, 160, 70));
    w.maximized = true;
    w.decorated = false;
    w.fullscreen = true;
    EXPECT_EQ(ws::record_present(w), entry(1320, 860, 160, 70, 160, 70, true, true, false, true));
}

TEST(WindowStateRules, FollowsMovesAndResizes) {
    Entry e = entry(1320, 860, 100, 100, 0, 0);

    WindowObservation w = seen(1320, 860, 300, 200);
    // A move first copies the old x, y (100,100) into prev_x, prev_y, then stores (300,200).
    ws::follow_geometry(e, w);
    EXPECT_EQ(e, entry(1320, 860, 300, 200, 100, 100)) << "a move keeps the place before it";

    // Seeing the same position again does not count as a move, so repeated events never overwrite
    // prev_x, prev_y with the current place.
    ws::follow_geometry(e, w);
    EXPECT_EQ(e, entry(1320, 860, 300, 200, 100, 100)) << "the same place again is no move";

    // Only the size changes, so width and height update and prev stays (100,100).
    w = seen(1000, 700, 300, 200);
    ws::follow_geometry(e, w);
    EXPECT_EQ(e, entry(1000, 700, 300, 200, 100, 100)) << "a resize alone leaves prev_x, prev_y";

    w = seen(1, 1, 5, 5);
    // A minimised window reports meaningless geometry (1x1 at 5,5); none of it is recorded.
    w.minimized = true;
    ws::follow_geometry(e, w);
    EXPECT_EQ(e, entry(1000, 700, 300, 200, 100, 100)) << "nothing of a minimised window is recorded";

    // Maximising moves the window (recorded) and resizes it (not recorded).
    w = seen(1600, 954, 0, 0);
    // Maximising to (0,0) records that position and pushes (300,200) into prev. The 1600x954 size
    // is ignored, so the normal size 1000x700 survives.
    w.maximized = true;
    ws::follow_geometry(e, w);
    EXPECT_EQ(e, entry(1000, 700, 0, 0, 300, 200));

    // Without decorations, or when it cannot be resized, a maximised window's
    // size is recorded.
    Entry bare = e;
    // Here the maximised size is recorded: 1600 replaces 1000 for an undecorated window, and
    // likewise for a non-resizable one.
    w.decorated = false;
    ws::follow_geometry(bare, w);
    EXPECT_EQ(bare.width, 1600u);
    Entry fixed = e;
    w.decorated = true;
    w.resizable = false;
    ws::follow_geometry(fixed, w);
    EXPECT_EQ(fixed.width, 1600u);
}

TEST(WindowStateRules, UpdateRuleOnCloseAndExit) {
    const Entry before = entry(1000, 700, 300, 200, 100, 100);
    struct Case {
        const char* what;
        WindowObservation w;
        Entry expected;
    };
    // Copies an observation, lets the lambda change it, and returns the copy, so a case can be
    // built in one expression.
    auto with = [](WindowObservation w, auto change) {
        change(w);
        return w;
    };
    // Starting each time from the same before entry: a normal window takes size and position but
    // never prev. A maximised one keeps its stored geometry and only sets maximized. A minimised
    // one changes nothing. A zero width keeps the old size but takes the new position. The four
    // flags are copied in every case.
    const std::vector<Case> cases = {
        {"a normal window gives everything but prev_x, prev_y", seen(1200, 800, 40, 50),
         entry(1200, 800, 40, 50, 100, 100)},
        {"a maximised window keeps its normal geometry",
         with(seen(1600, 954, 0, 0), [](auto& w) { w.maximized = true; }),
         entry(1000, 700, 300, 200, 100, 100, true)},
        {"a minimised window keeps its geometry", with(seen(1, 1, -32000, -32000), [](auto& w) { w.minimized = true; }),
         entry(1000, 700, 300, 200, 100, 100)},
        {"a size without area is left, the position is not", seen(0, 800, 40, 50),
         entry(1000, 700, 40, 50, 100, 100)},
        {"the flags always follow the window", with(seen(1200, 800, 40, 50), [](auto& w) {
             w.visible = false;
             w.decorated = false;
             w.fullscreen = true;
         }),
         entry(1200, 800, 40, 50, 100, 100, false, false, false, true)},
    };
    for (const auto& c : cases) {
        Entry e = before;
        ws::apply_update_rule(e, c.w);
        EXPECT_EQ(e, c.expected) << c.what;
    }

    Entry e = before;
    // The mask leaves out the maximised state, so the maximized flag stays false. The geometry is
    // kept as for any maximised window, and the entry ends up unchanged.
    ws::apply_update_rule(e, with(seen(1200, 800, 40, 50), [](auto& w) { w.maximized = true; }),
                          ws::state_flag::size | ws::state_flag::position);
    EXPECT_EQ(e, before) << "the maximised flag is not kept when the service does not keep it";
}

// The story of a window that is maximised when the application quits: it
// reopens maximised at its old place, and unmaximising gives back the size
// and place it had before.
TEST(WindowStateRules, MaximisedAtQuitKeepsTheNormalGeometry) {
    const std::vector<Rect> screen{{0, 0, 1600, 1000}};
    // Record at (140,70), then move and resize to 1100x700 at (200,150); prev becomes (140,70).
    Entry e = ws::record_present(seen(1320, 860, 140, 70));
    ws::follow_geometry(e, seen(1100, 700, 200, 150));  // the user moves and resizes it

    WindowObservation max = seen(1600, 954, 0, 0);
    max.maximized = true;
    // Maximising moves the window to (0,0) and pushes (200,150) into prev. The 1600x954 size is
    // not recorded. At quit, apply_update_rule keeps the geometry and sets maximized.
    ws::follow_geometry(e, max);
    ws::apply_update_rule(e, max);  // quit
    EXPECT_EQ(e, entry(1100, 700, 0, 0, 200, 150, true));

    // Restore goes back to prev (200,150) at 1100x700 and then maximises, so unmaximising returns
    // the window to its normal place and size.
    auto plan = ws::restore_plan(e, screen);
    ASSERT_TRUE(plan && plan->position && plan->size);
    EXPECT_EQ(plan->position->x, 200);
    EXPECT_EQ(plan->position->y, 150);
    EXPECT_EQ(plan->size->width, 1100u);
    EXPECT_EQ(plan->size->height, 700u);
    EXPECT_TRUE(plan->maximize);

    // Next run: the window maps maximised where the entry says it was.
    ws::follow_geometry(e, max);
    ws::apply_update_rule(e, max);
    EXPECT_EQ(e, entry(1100, 700, 0, 0, 200, 150, true)) << "a second run keeps the place to go back to";
}

// ---- the file on disk -----------------------------------------------------------

TEST(WindowStateFile, LoadGivesAnEmptyTableForAnythingUnusable) {
    TempDir tmp;
    const fs::path file = tmp.path() / ".window-state.json";
    EXPECT_TRUE(ws::load_table(file).empty()) << "no file";

    // A state with only a width is refused, so the whole file is unusable. load_table reports this
    // as an empty table, not an error.
    std::ofstream(file) << R"({"main": {"width": 1320}})";
    EXPECT_TRUE(ws::load_table(file).empty()) << "unusable content";

    fs::remove(file);
    // A directory at the path also gives an empty table.
    fs::create_directory(file);
    EXPECT_TRUE(ws::load_table(file).empty()) << "a folder in the file's place";

    const fs::path good = tmp.path() / "good.json";
    std::ofstream(good) << R"({"main": [1, 2, 3, 4, 5, 6, true, true, true, true]})";
    const Table table = ws::load_table(good);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at("main"), entry(1, 2, 3, 4, 5, 6, true, true, true, true));
}

// Loads the table from a path that may hold a FIFO. If the load is still
// waiting after a while, a writer is opened on the FIFO to let it go (the
// test fails), so a missing check cannot hang the whole run.
Table load_without_hanging(const fs::path& file, const fs::path& fifo) {
    // The lambda captures file by reference. That capture stays valid because loading.get() below
    // waits for the task before this function returns.
    auto loading = std::async(std::launch::async, [&] { return ws::load_table(file); });
    if (loading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << "loading " << file << " waits for a writer";
        // On a FIFO, a non-blocking open for writing succeeds only while a reader has the FIFO
        // open. If it succeeds, a load stuck opening for reading is released, and closing the
        // writer gives that load end-of-file.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    return loading.get();
}

TEST(WindowStateFile, OnlyARegularFileIsRead) {
    TempDir tmp;
    const std::string good = R"({"main": [1, 2, 3, 4, 5, 6, true, true, true, true]})";
    const fs::path regular = tmp.path() / "regular.json";
    std::ofstream(regular) << good;
    const fs::path fifo = tmp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const fs::path file = tmp.path() / ".window-state.json";
    // A FIFO, whether at the path itself or behind a symlink, gives an empty table without
    // blocking.
    EXPECT_TRUE(load_without_hanging(fifo, fifo).empty()) << "a FIFO";
    fs::create_symlink(fifo, file);
    EXPECT_TRUE(load_without_hanging(file, fifo).empty()) << "a link to a FIFO";

    fs::remove(file);
    fs::create_symlink(regular, file);
    // A symlink to a regular file is followed and read normally.
    EXPECT_EQ(ws::load_table(file).size(), 1u) << "a link to a regular file is followed, as it always was";

    // Far larger than any real table: not read into memory at all.
    const fs::path huge = tmp.path() / "huge.json";
    std::ofstream(huge) << good;
    // 16 << 20 is 16,777,216 bytes, so the file is one byte above 16 MiB. The resize pads the
    // small valid table with zero bytes.
    fs::resize_file(huge, (uintmax_t{16} << 20) + 1);
    EXPECT_TRUE(ws::load_table(huge).empty()) << "a file above 16 MiB";
}

TEST(WindowStateFile, SaveCreatesTheFolderAndReplacesTheFile) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "config" / "vn.lumivora.desktop";
    const fs::path file = folder / ".window-state.json";

    const Table first{{"main", entry(1320, 860, 10, 20, 10, 20)}};
    // Neither folder exists yet, so save_table must create the whole chain.
    ASSERT_TRUE(ws::save_table(file, first).ok());
    EXPECT_EQ(read_file(file), ws::serialise_table(first));
    // Masking with perms::all keeps only the permission bits, which must be exactly owner read,
    // write and execute (0700).
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    const Table second{{"main", entry(1, 1, 0, 0, 0, 0)}, {"lumivora-1", entry(960, 640, 5, 5, 5, 5)}};
    ASSERT_TRUE(ws::save_table(file, second).ok());
    EXPECT_EQ(ws::load_table(file), second);
    std::vector<fs::path> left;
    // After a second save only the state file is left, so the temporary file used for the
    // replacement was renamed or removed.
    for (const auto& item : fs::directory_iterator(folder)) left.push_back(item.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{".window-state.json"}) << "no temporary file stays behind";
}

TEST(WindowStateFile, SaveReplacesWhatIsAtThePathWithoutWritingThroughIt) {
    const Table table{{"main", entry(1320, 860, 10, 20, 10, 20)}};
    for (const char* what : {"a FIFO", "a link to a file"}) {
        SCOPED_TRACE(what);
        TempDir tmp;
        const fs::path file = tmp.path() / ".window-state.json";
        const fs::path target = tmp.path() / "target.json";
        if (what == std::string_view("a FIFO")) {
            // Opening a FIFO for writing would block with no reader, so the save must replace the
            // FIFO rather than write into it.
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            std::ofstream(target) << "kept";
            fs::create_symlink(target, file);
        }
        ASSERT_TRUE(ws::save_table(file, table).ok());
        // symlink_status does not follow links, so this shows the path itself is now a regular
        // file; the FIFO or link was replaced.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(ws::load_table(file), table);
        // The target exists only in the link case. Its unchanged "kept" text shows nothing was
        // written through the link.
        if (fs::exists(target)) {
            EXPECT_EQ(read_file(target), "kept");
        }
    }
}

// A save killed before its rename leaves "<name>.lumivora-tmp.XXXXXX" behind;
// the next save removes exactly those, and only plain files that no save is
// still writing. Files the user named like the window-state file, a backup
// for one, are not the app's to remove.
TEST(WindowStateFile, SaveRemovesTheTemporaryFilesOfKilledSaves) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "config";
    const fs::path file = folder / ".window-state.json";
    fs::create_directories(folder);
    const fs::path outside = tmp.path() / "outside.json";
    std::ofstream(outside) << "someone else's";

    // Leftover names are the state file's name, the temporary suffix, and exactly six letters or
    // digits. Each holds torn text, as a killed save would leave.
    const std::vector<std::string> leftovers{".window-state.json.lumivora-tmp.Ab3xY9",
                                             ".window-state.json.lumivora-tmp.000000",
                                             ".window-state.json.lumivora-tmp.zzzzzz"};
    for (const auto& name : leftovers) std::ofstream(folder / name) << R"({"main": )";

    // Near misses that must survive: five or seven characters, a dash or space, a missing dot, a
    // different case, a longer or shorter base name, an extra dot, and unrelated files.
    std::vector<std::string> kept{
        ".window-state.json.backup",  // the user's own copies
        ".window-state.json.old123",
        ".window-state.json.Ab3xY9",
        ".window-state.json.lumivora-tmp.Ab3xY",    // five letters
        ".window-state.json.lumivora-tmp.Ab3xY9z",  // seven
        ".window-state.json.lumivora-tmp.Ab-xY9",   // not a letter or digit
        ".window-state.json.lumivora-tmp.Ab xY9",
        ".window-state.json.lumivora-tmpXAb3xY9",
        ".window-state.json.Lumivora-tmp.Ab3xY9",
        ".window-state.jsonX.lumivora-tmp.Ab3xY9",
        ".window-state.json.lumivora-tmp..Ab3xY9",
        "window-state.json.lumivora-tmp.Ab3xY9",
        "x.window-state.json.lumivora-tmp.Ab3xY9",
        ".window-state.json~",
        "notes.txt",
    };
    for (const auto& name : kept) std::ofstream(folder / name) << "x";

    // Right name, but not a plain file of a killed save.
    const std::string link = ".window-state.json.lumivora-tmp.LinkAa",
                      dir = ".window-state.json.lumivora-tmp.DirAaa",
                      fifo = ".window-state.json.lumivora-tmp.FifoAa",
                      busy = ".window-state.json.lumivora-tmp.BusyAa";
    // The link points outside the folder. It must be neither removed nor followed; the outside
    // file's content is checked at the end.
    fs::create_symlink(outside, folder / link);
    fs::create_directory(folder / dir);
    std::ofstream(folder / dir / "inside") << "x";
    ASSERT_EQ(::mkfifo((folder / fifo).c_str(), 0600), 0);
    // Another copy of the app in the middle of its save holds its file locked.
    std::ofstream(folder / busy) << "x";
    // An exclusive flock on the busy file stands for a save in progress. The lock is held across
    // save_table and released only after it returns.
    int held = ::open((folder / busy).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // These four have the right name but are a link, a directory, a FIFO and a locked file, so all
    // of them must stay.
    kept.insert(kept.end(), {link, dir, fifo, busy});

    const Table table{{"main", entry(1320, 860, 10, 20, 10, 20)}};
    ASSERT_TRUE(ws::save_table(file, table).ok());
    ::close(held);

    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(folder)) left.push_back(item.path().filename().string());
    kept.push_back(".window-state.json");
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    // Both lists are sorted so that directory order does not matter. Only the three leftovers
    // should have gone.
    EXPECT_EQ(left, kept);
    EXPECT_EQ(read_file(outside), "someone else's");
    // The directory's contents are untouched too, so nothing recursed into it.
    EXPECT_TRUE(fs::exists(folder / dir / "inside"));
    EXPECT_EQ(ws::load_table(file), table);
}

TEST(WindowStateFile, FailedSaveReportsAndKeepsTheOldFile) {
    TempDir tmp;
    const Table table{{"main", entry(1320, 860, 10, 20, 10, 20)}};

    // A file where the folder should be.
    std::ofstream(tmp.path() / "config") << "not a folder";
    // Creating the folder fails because "config" is a regular file. The save reports failure
    // rather than writing elsewhere.
    EXPECT_FALSE(ws::save_table(tmp.path() / "config" / "app" / ".window-state.json", table).ok());

    // A folder where the file should be: the rename fails, nothing is lost.
    const fs::path file = tmp.path() / "taken";
    // A non-empty directory at the file's path makes the final rename fail, and the directory and
    // its contents survive.
    fs::create_directories(file / "inside");
    EXPECT_FALSE(ws::save_table(file, table).ok());
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    std::vector<fs::path> left;
    for (const auto& item : fs::directory_iterator(tmp.path())) left.push_back(item.path().filename());
    std::sort(left.begin(), left.end());
    // Only the two entries the test made remain, so the failed save removed its temporary file.
    EXPECT_EQ(left, (std::vector<fs::path>{"config", "taken"})) << "the temporary file is removed";
}

// A writer killed at any step of a save leaves the old file or the new one,
// never a torn one, and the next save clears what it left. The child kills
// itself at the step, so every step is reached, whatever the machine's speed.
TEST(WindowStateFile, WriterKilledAtEachStepLeavesTheOldFileOrTheNew) {
    // Tables of clearly different lengths, so a mix of two cannot parse as
    // either.
    const Table small{{"main", entry(1320, 860, 10, 20, 10, 20)}};
    // 400 entries give text far longer than small's single entry. i % 2 becomes the maximized
    // flag.
    Table large;
    for (int i = 0; i < 400; ++i) large["lumivora-" + std::to_string(i)] = entry(900 + i, 700, i, -i, 2 * i, 3 * i, i % 2);
    const Table none;

    struct Case {
        ws::SaveStep killed_at;
        const char* step;
        bool replaced;
    };
    // Steps in the order a save reaches them. Only a kill after the rename leaves the new table in
    // place.
    const Case cases[] = {
        {ws::SaveStep::temporary_created, "the temporary file was created", false},
        {ws::SaveStep::half_written, "half the text was written", false},
        {ws::SaveStep::written, "the text was written", false},
        {ws::SaveStep::flushed, "the text was flushed", false},
        {ws::SaveStep::renamed, "the rename", true},
    };
    struct Change {
        const Table* before;
        const Table* saved;
        const char* what;
    };
    // Three transitions: no file before the first save, a long file replaced by a short one, and a
    // short one by a long one.
    const Change changes[] = {{&none, &small, "first save"}, {&large, &small, "shorter"}, {&small, &large, "longer"}};

    for (const auto& change : changes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(change.what) + ", killed after " + c.step);
            TempDir tmp;
            const fs::path file = tmp.path() / "config" / ".window-state.json";
            if (!change.before->empty()) {
                ASSERT_TRUE(ws::save_table(file, *change.before).ok());
            }

            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                (void)ws::save_table(file, *change.saved, [&](ws::SaveStep step) {
                    if (step == c.killed_at) ::kill(::getpid(), SIGKILL);
                });
                ::_exit(3);  // the step was never reached
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

            const Table& expected = c.replaced ? *change.saved : *change.before;
            if (expected.empty()) {
                // A first save killed before its rename must leave no state file at all.
                EXPECT_FALSE(fs::exists(file));
            } else {
                auto parsed = ws::parse_table(read_file(file));
                ASSERT_TRUE(parsed.ok()) << "an unreadable file";
                EXPECT_TRUE(*parsed == expected);
            }
            std::vector<std::string> leftovers;
            for (const auto& item : fs::directory_iterator(file.parent_path())) {
                if (item.path() != file) leftovers.push_back(item.path().filename().string());
            }
            // Before the rename exactly one temporary file remains; after it, none does.
            EXPECT_EQ(leftovers.size(), c.replaced ? 0U : 1U);
            for (const auto& name : leftovers) {
                EXPECT_TRUE(name.starts_with(".window-state.json.lumivora-tmp.")) << name;
            }

            // The next save replaces the file and removes the killed save's
            // temporary file.
            ASSERT_TRUE(ws::save_table(file, large).ok());
            EXPECT_EQ(ws::load_table(file), large);
            std::vector<fs::path> left;
            for (const auto& item : fs::directory_iterator(file.parent_path())) left.push_back(item.path());
            // The next save replaces the file and removes the killed save's temporary file,
            // leaving only the state file.
            EXPECT_EQ(left, std::vector<fs::path>{file});
        }
    }
}

}  // namespace
