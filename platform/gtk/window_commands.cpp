#include "window_commands.hpp"

#include <cstdio>
#include <string>

#include "glib_ptr.hpp"

namespace lumivora::platform {

namespace {

// Where a window keeps the style provider of its page-chosen colour, so that
// every later colour replaces the last one instead of piling up providers.
constexpr const char* colour_provider_key = "lumivora-page-colour";

// The window whose page made the call (see own_window).
Result<std::shared_ptr<NativeWindow>> window_of_calling_page(App& app, const PageCall& call) {
    auto label = own_window(call);
    if (!label) return label.error();
    auto native = open_native_window(app, *label);
    if (!native) return Error{"window not found"};
    return native;
}

Result<Json> start_dragging(App& app, const PageCall& call) {
    auto native = window_of_calling_page(app, call);
    if (!native) return native.error();
    // The request travels from the page asynchronously; after a quick click
    // the button is up again by now, and a move begun then would carry the
    // window along with the pointer until the next click. A move starts from
    // the press itself: a Wayland compositor only honours one tied to the
    // seat's current grab, and an X window manager gets the real time.
    const GdkEventButton* press = (*native)->view ? held_primary_press((*native)->view) : nullptr;
    GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET((*native)->window));
    GdkDevice* device = press ? gdk_event_get_device(reinterpret_cast<const GdkEvent*>(press)) : nullptr;
    if (!device || !toplevel) return Error{"the primary button is not held"};
    // The release may never reach the view (a move in progress takes the
    // pointer), so the press kept is only trusted while the button is down.
    GdkModifierType buttons{};
    gdk_window_get_device_position(toplevel, device, nullptr, nullptr, &buttons);
    if (!(buttons & GDK_BUTTON1_MASK)) return Error{"the primary button is not held"};
    gdk_window_begin_move_drag_for_device(toplevel, device,
                                          static_cast<gint>(press->button), static_cast<gint>(press->x_root),
                                          static_cast<gint>(press->y_root), press->time);
    return Json(nullptr);
}

Result<Json> internal_toggle_maximize(App& app, const PageCall& call) {
    auto native = window_of_calling_page(app, call);
    if (!native) return native.error();
    GtkWindow* window = (*native)->window;
    if (!gtk_window_get_resizable(window)) return Json(nullptr);
    if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
    } else {
        gtk_window_maximize(window);
    }
    return Json(nullptr);
}

Result<Color> colour_argument(const Json& args) {
    const Error wrong{
        "invalid args `value` for command `set_background_color`: expected [r, g, b] or [r, g, b, a], each an "
        "integer from 0 to 255"};
    auto value = args.find("value");
    if (value == args.end() || !value->is_array() || (value->size() != 3 && value->size() != 4)) return wrong;
    uint8_t channels[4] = {0, 0, 0, 255};
    for (size_t i = 0; i < value->size(); ++i) {
        const Json& channel = (*value)[i];
        if (!channel.is_number_integer()) return wrong;
        auto number = channel.get<int64_t>();
        if (number < 0 || number > 255) return wrong;
        channels[i] = static_cast<uint8_t>(number);
    }
    return Color{channels[0], channels[1], channels[2], channels[3]};
}

Result<Json> set_background_color(App& app, const PageCall& call) {
    auto colour = colour_argument(call.args);
    if (!colour) return colour.error();
    auto native = window_of_calling_page(app, call);
    if (!native) return native.error();
    NativeWindow& w = **native;
    const Color c = *colour;

    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(w.view, &rgba);

    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(w.window), colour_provider_key));
    if (!provider) {
        provider = gtk_css_provider_new();
        g_object_set_data_full(G_OBJECT(w.window), colour_provider_key, provider, g_object_unref);
        // One step above the colour the window was built with, so the
        // page's colour wins over it.
        for (GtkWidget* widget : {GTK_WIDGET(w.window), w.header_bar}) {
            if (!widget) continue;
            gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
        }
    }
    char css[256];
    std::snprintf(css, sizeof css,
                  "window.lumivora-window, headerbar.lumivora-titlebar { background: rgba(%u,%u,%u,%.3f); }",
                  c.r, c.g, c.b, c.a / 255.0);
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    return Json(nullptr);
}

}  // namespace

void add_window_commands(App& app, PageCommands& commands) {
    App* owner = &app;
    commands.add("window", "start_dragging", [owner](const PageCall& call) { return start_dragging(*owner, call); });
    commands.add("window", "internal_toggle_maximize",
                 [owner](const PageCall& call) { return internal_toggle_maximize(*owner, call); });
    commands.add("window", "set_background_color",
                 [owner](const PageCall& call) { return set_background_color(*owner, call); });
}

}  // namespace lumivora::platform
