/*
 * Parses accelerator text such as "CmdOrCtrl+Shift+Z" into modifier flags and one upper-cased key.
 * It also lists alias keys for a few plain Control shortcuts and builds menu items whose
 * accelerator is parsed when one is given. A menu item whose accelerator text does not parse
 * simply gets no accelerator; building the item does not fail.
 */
#include "lumivora/platform/menu.hpp"

#include <algorithm>
#include <cctype>

namespace lumivora::platform {

namespace {

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator parsed;
    parsed.text = std::string(text);
    std::string_view rest = text;
    // Each word that ends in '+' must be a known modifier, matched without case, and repeats are
    // allowed. For example, "ctrl+shift+z" sets control and shift and leaves "z" as the rest.
    // "Ctrl++" fails because the empty word before the second '+' is no modifier.
    for (;;) {
        const auto plus = rest.find('+');
        if (plus == std::string_view::npos) break;
        const std::string_view word = rest.substr(0, plus);
        rest.remove_prefix(plus + 1);
        if (same_word(word, "CmdOrCtrl") || same_word(word, "CommandOrControl") || same_word(word, "Ctrl") ||
            same_word(word, "Control")) {
            parsed.control = true;
        } else if (same_word(word, "Shift")) {
            parsed.shift = true;
        } else if (same_word(word, "Alt")) {
            parsed.alt = true;
        } else {
            return std::nullopt;
        }
    }
    // Exactly one printable ASCII character must follow the last '+', so "Ctrl+F5" and "Ctrl+"
    // fail. The shortcut also needs Control or Alt, so "Shift+A" fails.
    if (rest.size() != 1) return std::nullopt;
    const auto key = static_cast<unsigned char>(rest.front());
    if (key <= ' ' || key >= 0x7f) return std::nullopt;
    if (!parsed.control && !parsed.alt) return std::nullopt;
    parsed.key = static_cast<char>(std::toupper(key));
    return parsed;
}

std::vector<AcceleratorAlias> accelerator_aliases(const Accelerator& accelerator) {
    // Only a Control shortcut with no Shift or Alt gets aliases. For example, Ctrl+= yields two
    // aliases on '+', one for each value of the flag.
    if (!accelerator.control || accelerator.shift || accelerator.alt) return {};
    switch (accelerator.key) {
        case '=': return {{'+', false}, {'+', true}};
        case '-': return {{'-', true}};
        case '0': return {{'0', true}};
        default: return {};
    }
}

MenuItem menu_item(std::string id, std::string label, bool enabled, std::optional<std::string_view> accelerator) {
    MenuItem item{std::move(id), std::move(label), enabled, std::nullopt};
    if (accelerator) item.accelerator = parse_accelerator(*accelerator);
    return item;
}

}  // namespace lumivora::platform
