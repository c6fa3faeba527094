#pragma once
// The platform-neutral menu bar the shell hands to the window shell. It is
// plain data: built once while the application is built, then rendered by the
// window shell as a native menu bar in every window. Nothing changes it later.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumivora::platform {

// A key combination parsed from an accelerator text such as "CmdOrCtrl+N".
// The primary modifier ("CmdOrCtrl") is Control on this platform.
struct Accelerator {
    std::string text;  // as written by the caller
    bool control = false;
    bool shift = false;
    bool alt = false;
    // One printable ASCII character, letters in upper case ("N", "=", "[").
    char key = 0;

    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// "Modifier+…+Key": the modifiers CmdOrCtrl, CommandOrControl, Ctrl, Control,
// Shift and Alt (any case), at least one of them besides Shift so that the
// combination never swallows plain typing, and one printable ASCII character
// as the key. Nothing for any other text.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// A further key that acts like an accelerator, with its modifiers, without
// being shown in the menu.
struct AcceleratorAlias {
    char key = 0;         // as in `Accelerator`
    bool keypad = false;  // the number pad's key for that character

    friend bool operator==(const AcceleratorAlias&, const AcceleratorAlias&) = default;
};

// The keys that browsers and desktop applications take for the same command
// as a text-size shortcut, so that none of them is lost on any layout. With
// Control alone: "=" also answers "+" (Shift+= on a US layout, a key of its
// own on a German one, where "=" needs Shift) and the number pad's "+"; "-"
// and "0" also answer the number pad's "-" and "0". Nothing for any other
// accelerator.
std::vector<AcceleratorAlias> accelerator_aliases(const Accelerator& accelerator);

// Standard actions the window shell performs itself; they deliver nothing to
// the shell's menu-event handler.
enum class MenuRole {
    about,
    services,
    hide,
    hide_others,
    show_all,
    quit,
    close_window,
    undo,
    redo,
    cut,
    copy,
    paste,
    select_all,
    fullscreen,
    minimize,
    maximize,
    bring_all_to_front,
};

// What the about item hands to the system's About panel; every field optional.
struct AboutMetadata {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> short_version;
    std::optional<std::vector<std::string>> authors;
    std::optional<std::string> comments;
    std::optional<std::string> copyright;
    std::optional<std::string> license;
    std::optional<std::string> website;
    std::optional<std::string> website_label;
    std::optional<std::string> credits;
    // PNG bytes; without them the panel shows the application's icon.
    std::optional<std::vector<unsigned char>> icon;
};

// An item of the shell's own: choosing it delivers `id` to the handler.
struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    // Absent when none was given or the given text did not parse.
    std::optional<Accelerator> accelerator;
};

// Creates a custom item; an accelerator text that does not parse is dropped
// and the item has no shortcut.
MenuItem menu_item(std::string id, std::string label, bool enabled,
                   std::optional<std::string_view> accelerator = std::nullopt);

struct PredefinedMenuItem {
    MenuRole role;
    std::string label;
    std::optional<AboutMetadata> about;  // the about role only
};

struct MenuSeparator {};

using MenuEntry = std::variant<MenuItem, PredefinedMenuItem, MenuSeparator>;

struct Submenu {
    std::string title;
    bool enabled = true;
    std::vector<MenuEntry> entries;
};

// Collects a submenu's entries top to bottom.
class SubmenuBuilder {
public:
    explicit SubmenuBuilder(std::string title, bool enabled = true) : submenu_{std::move(title), enabled, {}} {}

    SubmenuBuilder& item(MenuItem item) {
        submenu_.entries.emplace_back(std::move(item));
        return *this;
    }
    SubmenuBuilder& item(PredefinedMenuItem item) {
        submenu_.entries.emplace_back(std::move(item));
        return *this;
    }
    SubmenuBuilder& separator() {
        submenu_.entries.emplace_back(MenuSeparator{});
        return *this;
    }
    Submenu build() && { return std::move(submenu_); }

private:
    Submenu submenu_;
};

struct MenuBar {
    std::vector<Submenu> submenus;
    // An empty bar: the window shell shows no menu bar.
    bool empty() const { return submenus.empty(); }
};

// The activation of a menu item that carries an id.
struct MenuEvent {
    std::string id;
};

}  // namespace lumivora::platform
