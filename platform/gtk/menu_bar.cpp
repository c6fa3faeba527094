// The application's menu bar, rendered as a GtkMenuBar in every window from
// the one model built at start-up. Custom items deliver their id to the
// shell's handler; predefined items act here, on the window whose menu bar
// (or keyboard shortcut) was used.

#include <cctype>
#include <vector>

#include "glib_callbacks.hpp"
#include "glib_ptr.hpp"
#include "internals.hpp"

namespace lumivora::platform {

const MenuBar& App::menu_bar() const { return internals_->menu_bar; }

void App::dispatch_menu_event(const MenuEvent& event) {
    if (menu_handler_) menu_handler_(*this, event);
}

namespace {

struct Shortcut {
    guint key = 0;
    GdkModifierType modifiers{};
};

guint keyval_of(char key) {
    return gdk_unicode_to_keyval(static_cast<gunichar>(std::tolower(static_cast<unsigned char>(key))));
}

guint keypad_keyval_of(char key) {
    switch (key) {
        case '+': return GDK_KEY_KP_Add;
        case '-': return GDK_KEY_KP_Subtract;
        // Only with Num Lock on: without it the key is Insert, and
        // Ctrl+Insert is the old copy key.
        case '0': return GDK_KEY_KP_0;
        default: return 0;
    }
}

GdkModifierType modifiers_of(const Accelerator& accelerator) {
    int modifiers = 0;
    if (accelerator.control) modifiers |= GDK_CONTROL_MASK;
    if (accelerator.shift) modifiers |= GDK_SHIFT_MASK;
    if (accelerator.alt) modifiers |= GDK_MOD1_MASK;
    return static_cast<GdkModifierType>(modifiers);
}

// The accelerator's own key first, then the keys that act like it.
std::vector<Shortcut> shortcuts_of(const Accelerator& accelerator) {
    std::vector<Shortcut> shortcuts{{keyval_of(accelerator.key), modifiers_of(accelerator)}};
    for (const auto& alias : accelerator_aliases(accelerator)) {
        shortcuts.push_back({alias.keypad ? keypad_keyval_of(alias.key) : keyval_of(alias.key),
                             modifiers_of(accelerator)});
    }
    return shortcuts;
}

// The usual shortcuts of this desktop for the predefined roles. The editing
// keys go to the page first, as in a browser: a page may handle them itself
// (an editor's own undo, a page that intercepts copy). Only when the page
// leaves one unhandled does the menu item act. The web view does cut, copy,
// paste and select all on its own, but has no keys for undo and redo.
struct RoleShortcut {
    Shortcut shortcut;
    bool page_first = false;
};

std::optional<RoleShortcut> role_shortcut(MenuRole role) {
    switch (role) {
        case MenuRole::quit: return RoleShortcut{{GDK_KEY_q, GDK_CONTROL_MASK}};
        case MenuRole::close_window: return RoleShortcut{{GDK_KEY_w, GDK_CONTROL_MASK}};
        case MenuRole::fullscreen: return RoleShortcut{{GDK_KEY_F11, GdkModifierType{}}};
        case MenuRole::undo: return RoleShortcut{{GDK_KEY_z, GDK_CONTROL_MASK}, true};
        case MenuRole::redo:
            return RoleShortcut{{GDK_KEY_z, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)}, true};
        case MenuRole::cut: return RoleShortcut{{GDK_KEY_x, GDK_CONTROL_MASK}, true};
        case MenuRole::copy: return RoleShortcut{{GDK_KEY_c, GDK_CONTROL_MASK}, true};
        case MenuRole::paste: return RoleShortcut{{GDK_KEY_v, GDK_CONTROL_MASK}, true};
        case MenuRole::select_all: return RoleShortcut{{GDK_KEY_a, GDK_CONTROL_MASK}, true};
        default: return std::nullopt;
    }
}

// The system Services menu and hiding other applications belong to macOS;
// a Linux desktop has nothing for them to do.
bool rendered_here(MenuRole role) { return role != MenuRole::services && role != MenuRole::hide_others; }

bool usable(Shortcut shortcut) { return shortcut.key != 0 && shortcut.key != GDK_KEY_VoidSymbol; }

// Accelerators of a menu item normally work only while its menu bar is on
// screen; a full-screen window hides its header bar, and the shortcuts (F11
// to leave full screen among them) must keep working there.
//
// The first shortcut is the one the menu shows; the others act the same
// unseen. GTK matches them on the key's symbol after the layout's
// translation, with the modifiers that produced the symbol left out: Ctrl
// with the key that gives "+" matches Ctrl++ on every layout, with or
// without Shift.
void add_accelerators(GtkWidget* item, GtkAccelGroup* group, const std::vector<Shortcut>& shortcuts) {
    if (shortcuts.empty() || !usable(shortcuts.front())) return;
    for (std::size_t i = 0; i < shortcuts.size(); ++i) {
        if (!usable(shortcuts[i])) continue;
        gtk_widget_add_accelerator(item, "activate", group, shortcuts[i].key, shortcuts[i].modifiers,
                                   i == 0 ? GTK_ACCEL_VISIBLE : GtkAccelFlags{});
    }
    // The label shows the first, not whichever of them GTK happens to list first.
    if (auto* label = gtk_bin_get_child(GTK_BIN(item)); GTK_IS_ACCEL_LABEL(label)) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), shortcuts.front().key, shortcuts.front().modifiers);
    }
    connect_signal(item, "can-activate-accel",
                   [](GtkWidget* widget, guint) -> gboolean { return gtk_widget_is_sensitive(widget); });
}

struct PageFirstKey {
    Shortcut shortcut;
    GtkWidget* item;  // in this window's menu bar, which lives as long as the window
};
using PageFirstKeys = std::vector<PageFirstKey>;

void add_page_first_key(GtkWidget* item, Shortcut shortcut, PageFirstKeys& keys) {
    if (auto* label = gtk_bin_get_child(GTK_BIN(item)); GTK_IS_ACCEL_LABEL(label)) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), shortcut.key, shortcut.modifiers);
    }
    keys.push_back({shortcut, item});
}

// The web view hands a key event that the page left unhandled back to its
// parents; the box around the view sees only those.
gboolean key_left_by_page(const PageFirstKeys& keys, const GdkEventKey* event) {
    const guint modifiers = event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK);
    const guint key = gdk_keyval_to_lower(event->keyval);
    for (const auto& k : keys) {
        if (k.shortcut.key == key && k.shortcut.modifiers == modifiers && gtk_widget_is_sensitive(k.item)) {
            gtk_menu_item_activate(GTK_MENU_ITEM(k.item));
            return TRUE;
        }
    }
    return FALSE;
}

// One About dialog at a time; choosing the item again brings it forward.
GtkWidget* about_dialog = nullptr;

void show_about(GtkWindow* parent, const AboutMetadata& about) {
    if (about_dialog) {
        gtk_window_present(GTK_WINDOW(about_dialog));
        return;
    }
    auto* dialog = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
    if (about.name) gtk_about_dialog_set_program_name(dialog, about.name->c_str());
    if (const auto& version = about.version ? about.version : about.short_version) {
        gtk_about_dialog_set_version(dialog, version->c_str());
    }
    if (about.comments) gtk_about_dialog_set_comments(dialog, about.comments->c_str());
    if (about.copyright) gtk_about_dialog_set_copyright(dialog, about.copyright->c_str());
    if (about.license) gtk_about_dialog_set_license(dialog, about.license->c_str());
    if (about.website) gtk_about_dialog_set_website(dialog, about.website->c_str());
    if (about.website_label) gtk_about_dialog_set_website_label(dialog, about.website_label->c_str());
    if (about.authors) {
        std::vector<const gchar*> names;
        for (const auto& author : *about.authors) names.push_back(author.c_str());
        names.push_back(nullptr);
        gtk_about_dialog_set_authors(dialog, names.data());
    }
    // GTK's dialog has no place for free-text credits. Without an icon of
    // its own it shows the application's window icon.
    if (about.icon && !about.icon->empty()) {
        GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
        if (gdk_pixbuf_loader_write(loader.get(), about.icon->data(), about.icon->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader.get(), nullptr)) {
            if (GdkPixbuf* logo = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_about_dialog_set_logo(dialog, logo);
        } else {
            gdk_pixbuf_loader_close(loader.get(), nullptr);
        }
    }
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    connect_signal(dialog, "response", [](GtkDialog* d, gint) { gtk_widget_destroy(GTK_WIDGET(d)); });
    about_dialog = GTK_WIDGET(dialog);
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&about_dialog));
    gtk_widget_show(about_dialog);
}

bool is_fullscreen(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN);
}

void perform_role(App& app, NativeWindow& own, const PredefinedMenuItem& item) {
    auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(own.view, command); };
    switch (item.role) {
        case MenuRole::about:
            show_about(own.window, item.about.value_or(AboutMetadata{}));
            break;
        case MenuRole::quit:
            // The same road as closing the last window: the loop ends and the
            // services get the exit event in registration order.
            app.exit(0);
            break;
        case MenuRole::close_window: gtk_window_close(own.window); break;
        case MenuRole::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case MenuRole::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case MenuRole::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case MenuRole::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case MenuRole::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case MenuRole::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case MenuRole::fullscreen:
            if (is_fullscreen(own.window)) {
                gtk_window_unfullscreen(own.window);
            } else {
                gtk_window_fullscreen(own.window);
            }
            break;
        case MenuRole::minimize: gtk_window_iconify(own.window); break;
        case MenuRole::maximize:
            if (gtk_window_is_maximized(own.window)) {
                gtk_window_unmaximize(own.window);
            } else {
                gtk_window_maximize(own.window);
            }
            break;
        case MenuRole::bring_all_to_front:
            // The window the command came from ends up in front, as it was.
            for (const auto& other : native_windows(app)) {
                if (other.get() != &own && other->window) gtk_window_present(other->window);
            }
            gtk_window_present(own.window);
            break;
        case MenuRole::hide:
            for (const auto& other : native_windows(app)) {
                if (other->window) gtk_window_iconify(other->window);
            }
            break;
        case MenuRole::show_all:
            for (const auto& other : native_windows(app)) {
                if (!other->window) continue;
                gtk_window_deiconify(other->window);
                gtk_widget_show(GTK_WIDGET(other->window));
            }
            break;
        case MenuRole::services:
        case MenuRole::hide_others: break;
    }
}

GtkWidget* render_custom(App& app, const MenuItem& model, GtkAccelGroup* group) {
    GtkWidget* item = gtk_menu_item_new_with_label(model.label.c_str());
    gtk_widget_set_sensitive(item, model.enabled);
    connect_signal(item, "activate",
                   [&app, id = model.id](GtkMenuItem*) { app.dispatch_menu_event(MenuEvent{id}); });
    if (model.accelerator) add_accelerators(item, group, shortcuts_of(*model.accelerator));
    return item;
}

GtkWidget* render_predefined(App& app, const std::shared_ptr<NativeWindow>& native, const PredefinedMenuItem& model,
                             GtkAccelGroup* group, PageFirstKeys& page_keys) {
    GtkWidget* item = gtk_menu_item_new_with_label(model.label.c_str());
    // `model` is in the application's menu bar, which lives as long as the
    // application.
    connect_signal(item, "activate", [&app, weak = std::weak_ptr<NativeWindow>(native), &model](GtkMenuItem*) {
        auto own = weak.lock();
        if (own && own->window) perform_role(app, *own, model);
    });
    if (auto shortcut = role_shortcut(model.role)) {
        if (shortcut->page_first) {
            add_page_first_key(item, shortcut->shortcut, page_keys);
        } else {
            add_accelerators(item, group, {shortcut->shortcut});
        }
    }
    return item;
}

// When a menu opened from the keyboard (F10) closes, the web view does not
// repaint what the menu covered: a page that is not changing would stay
// blank until something else redraws it.
void repaint_page_after(GtkWidget* widget, const char* signal, const std::shared_ptr<NativeWindow>& native) {
    connect_signal(widget, signal, [weak = std::weak_ptr<NativeWindow>(native)](GtkWidget*) {
        auto owner = weak.lock();
        if (owner && owner->view) gtk_widget_queue_draw(GTK_WIDGET(owner->view));
    });
}

GtkWidget* render_submenu(App& app, const std::shared_ptr<NativeWindow>& native, const Submenu& model,
                          GtkAccelGroup* group, PageFirstKeys& page_keys) {
    GtkWidget* menu = gtk_menu_new();
    repaint_page_after(menu, "hide", native);
    gtk_menu_set_accel_group(GTK_MENU(menu), group);
    bool separator_pending = false;
    bool any_item = false;
    auto append = [&](GtkWidget* item) {
        // Leaving out the roles this desktop has no use for must not leave
        // two separators in a row, or one at either end.
        if (separator_pending && any_item) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        separator_pending = false;
        any_item = true;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    };
    for (const auto& entry : model.entries) {
        if (const auto* custom = std::get_if<MenuItem>(&entry)) {
            append(render_custom(app, *custom, group));
        } else if (const auto* predefined = std::get_if<PredefinedMenuItem>(&entry)) {
            if (rendered_here(predefined->role)) {
                append(render_predefined(app, native, *predefined, group, page_keys));
            }
        } else {
            separator_pending = true;
        }
    }
    GtkWidget* title = gtk_menu_item_new_with_label(model.title.c_str());
    gtk_widget_set_sensitive(title, model.enabled);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
    return title;
}

}  // namespace

void attach_menu_bar(App& app, const std::shared_ptr<NativeWindow>& native) {
    const MenuBar& model = app.menu_bar();
    if (model.empty()) return;

    GObjectPtr<GtkAccelGroup> group(gtk_accel_group_new());
    gtk_window_add_accel_group(native->window, group.get());

    GtkWidget* bar = gtk_menu_bar_new();
    gtk_widget_set_name(bar, "lumivora-menu-bar");
    PageFirstKeys page_keys;
    for (const auto& submenu : model.submenus) {
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), render_submenu(app, native, submenu, group.get(), page_keys));
    }
    connect_signal(native->content, "key-press-event",
                   [keys = std::move(page_keys)](GtkWidget*, GdkEventKey* event) -> gboolean {
                       return key_left_by_page(keys, event);
                   });

    repaint_page_after(bar, "deactivate", native);

    if (native->header_bar) {
        // In the header bar, left of the window buttons: the page keeps the
        // whole height below the title bar, as it has without a menu bar.
        gtk_widget_set_valign(bar, GTK_ALIGN_CENTER);
        gtk_header_bar_pack_start(GTK_HEADER_BAR(native->header_bar), bar);
    } else {
        gtk_box_pack_start(GTK_BOX(native->content), bar, FALSE, FALSE, 0);
    }
}

}  // namespace lumivora::platform
