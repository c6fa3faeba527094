// How a window's web view consults the shell: before every navigation (main
// frame and sub-frames), when a page asks for a new window, and around every
// download.

#include <sys/stat.h>

#include <cstdio>

#include "glib_callbacks.hpp"
#include "glib_ptr.hpp"
#include "internals.hpp"
#include "lumivora/platform/opener.hpp"

namespace lumivora::platform {

struct PopupOpener {
    GObjectPtr<WebKitWebView> opener;  // the web view whose page asked
    GObjectPtr<WebKitWebView> view;    // made for the new page; empty once a window adopted it

    PopupOpener(WebKitWebView* asking, GObjectPtr<WebKitWebView> made)
        : opener(retain(asking)), view(std::move(made)) {}
    ~PopupOpener() {
        // Refused: the page's new window goes away with the view.
        if (view) gtk_widget_destroy(GTK_WIDGET(view.get()));
    }
    PopupOpener(const PopupOpener&) = delete;
    PopupOpener& operator=(const PopupOpener&) = delete;
};

GObjectPtr<WebKitWebView> take_popup_view(PopupFeatures& features) {
    return features.opener ? std::move(features.opener->view) : nullptr;
}

namespace {

// A window's hooks, shared by the handlers on its view (and on the shared
// context, for its downloads) for as long as the view lives.
struct NavigationHooks {
    App* app;
    std::string label;
    std::weak_ptr<NativeWindow> native;
    NavigationHook navigation;
    NewWindowHook new_window;
    DownloadHook download;
};
using HooksPtr = std::shared_ptr<const NavigationHooks>;

// An address that does not parse is never used. Returns the parsed address
// for the hooks, or nothing once the address has been refused (and, when it
// is a web address, handed to the default browser).
std::optional<Url> usable_address(App& app, const gchar* uri) {
    AddressCheck check = check_address(uri ? uri : "");
    if (check.url) return std::move(check.url);
    if (check.to_browser) {
        if (auto* opener = app.service<Opener>()) (void)opener->open_url(uri);
    }
    return std::nullopt;
}

const gchar* request_uri(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// --- navigations ---------------------------------------------------------

gboolean decide_policy(const NavigationHooks& hooks, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            if (!hooks.navigation) return FALSE;
            // WebKit loads what this parser refuses (host names it writes
            // in punycode, for one): without a decision it would load here.
            auto url = usable_address(*hooks.app, request_uri(decision));
            if (url && hooks.navigation(*url)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            if (!hooks.new_window) return FALSE;
            if (!usable_address(*hooks.app, request_uri(decision))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            // Let it through to "create", where window.open's requests arrive
            // too and the new-window hook decides.
            return FALSE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Whatever way an address got this far, one that does not parse
            // is neither shown nor downloaded.
            if (hooks.navigation || hooks.download) {
                const gchar* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
                if (!check_address(uri ? uri : "").url) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
            }
            if (hooks.download && !webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            // WebKit's own answer: attachments are downloaded, the rest shown.
            return FALSE;
        }
    }
    return FALSE;
}

// --- pop-ups ---------------------------------------------------------------
//
// WebKit wants the new page's web view at once ("create") but reports the
// window features only afterwards: it writes the requested geometry into the
// new view's window properties right after "create" returns, then adjusts it
// (filling in defaults, clamping to the screen) once the page has been set up,
// and announces "ready-to-show" before the page starts loading. So the view
// is made at "create", the first geometry WebKit writes before control is
// back in the main loop is the request, and the shell's hook runs at
// "ready-to-show", when the features are known and nothing has loaded yet.

// Shared by the three handlers on the new view and its window properties,
// until one of them answers the request.
struct PendingPopup {
    App* app;
    NewWindowHook hook;
    std::string uri;
    std::shared_ptr<PopupOpener> opener;
    std::optional<GdkRectangle> requested;
    // Shared with the idle callback that ends the creation: it may run after
    // the request has been answered.
    std::shared_ptr<bool> creating = std::make_shared<bool>(true);
    gulong geometry_handler = 0;
    gulong ready_handler = 0;
    gulong close_handler = 0;
};
using PendingPtr = std::shared_ptr<PendingPopup>;

void note_popup_geometry(PendingPopup& pending, WebKitWindowProperties* properties) {
    if (!*pending.creating || pending.requested) return;
    GdkRectangle geometry;
    webkit_window_properties_get_geometry(properties, &geometry);
    pending.requested = geometry;
}

// `settled` is the geometry WebKit ended with, which fills in a dimension
// the page left out.
PopupFeatures features_of(const PendingPopup& pending, const GdkRectangle& settled) {
    PopupFeatures features;
    if (!pending.requested) return features;
    // Nothing requested reads as 0; WebKit gives no other sign.
    const GdkRectangle& r = *pending.requested;
    if (r.x != 0 || r.y != 0) features.position = LogicalPosition{double(r.x), double(r.y)};
    if (r.width > 0 || r.height > 0) {
        const int width = r.width > 0 ? r.width : settled.width;
        const int height = r.height > 0 ? r.height : settled.height;
        if (width > 0 && height > 0) features.size = LogicalSize{double(width), double(height)};
    }
    return features;
}

// The handlers, and their references to the request, go once it is
// answered; GLib frees a running handler's only after it has returned.
void forget_popup(WebKitWebView* view, const PendingPopup& pending) {
    g_signal_handler_disconnect(webkit_web_view_get_window_properties(view), pending.geometry_handler);
    g_signal_handler_disconnect(view, pending.ready_handler);
    g_signal_handler_disconnect(view, pending.close_handler);
}

void answer_popup(WebKitWebView* view, PendingPtr pending) {
    forget_popup(view, *pending);

    GdkRectangle settled;
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &settled);
    PopupFeatures features = features_of(*pending, settled);
    features.opener = std::move(pending->opener);
    // window.open() without an address opens a blank page.
    auto url = usable_address(*pending->app, pending->uri.empty() ? "about:blank" : pending->uri.c_str());
    if (!url) return;  // dropping the features destroys the view
    // A refusal leaves the view with the features, which take it along.
    (void)pending->hook(*url, std::move(features));
}

// The page closed its new window before it was shown: the view goes with
// the request.
void drop_popup(WebKitWebView* view, PendingPtr pending) {
    forget_popup(view, *pending);
    pending->opener.reset();
}

GtkWidget* create_popup(const NavigationHooks& hooks, WebKitWebView* asking, WebKitNavigationAction* action) {
    if (!hooks.new_window) return nullptr;
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // window.open() without an address has none yet; the rest must parse
    // before a web view is made for them.
    if (uri && *uri && !usable_address(*hooks.app, uri)) return nullptr;

    // Related to the asking view: same web process and website data, and
    // the page keeps its link to the new window. The content manager is the
    // new window's own, so that its scripts and handlers are its own.
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", asking, "user-content-manager", content.get(), nullptr));
    GObjectPtr<WebKitWebView> made(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));

    auto pending = std::make_shared<PendingPopup>();
    pending->app = hooks.app;
    pending->hook = hooks.new_window;
    pending->uri = uri ? uri : "";
    pending->opener = std::make_shared<PopupOpener>(asking, std::move(made));
    pending->geometry_handler = connect_signal(
        webkit_web_view_get_window_properties(view), "notify::geometry",
        [pending](WebKitWindowProperties* properties, GParamSpec*) { note_popup_geometry(*pending, properties); });
    pending->ready_handler =
        connect_signal(view, "ready-to-show", [pending](WebKitWebView* shown) { answer_popup(shown, pending); });
    pending->close_handler =
        connect_signal(view, "close", [pending](WebKitWebView* closed) { drop_popup(closed, pending); });
    add_idle(G_PRIORITY_HIGH, [creating = pending->creating] { *creating = false; });
    // Ours to keep until a window adopts it or the request is refused (or,
    // should WebKit announce neither, until the application ends).
    return GTK_WIDGET(view);
}

// --- downloads -------------------------------------------------------------

// One download of a window's view, shared by the download's handlers for as
// long as the download lives.
struct DownloadTracking {
    App* app;
    std::string label;
    std::weak_ptr<NativeWindow> native;
    DownloadHook hook;
    std::string url;
    bool failed = false;

    Window window() const { return Window(*app, label, native); }
};

std::string download_folder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder ? folder : g_get_home_dir();
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The server's name, reduced to a plain file name: the file stays in the
// downloads folder whatever the server sent.
std::string safe_file_name(const char* suggested) {
    GCharPtr base(g_path_get_basename(suggested && *suggested ? suggested : "download"));
    std::string name = base.get();
    if (name == "." || name == ".." || name == G_DIR_SEPARATOR_S) name = "download";
    return name;
}

// The downloads folder and the server's file name; when that file exists,
// "name (1).ext", "name (2).ext", … so that nothing is overwritten and the
// download does not fail on an old file of the same name.
std::string proposed_destination(const std::string& folder, const std::string& name) {
    GCharPtr first(g_build_filename(folder.c_str(), name.c_str(), nullptr));
    if (!exists(first.get())) return first.get();
    const size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > 0;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : "";
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
        GCharPtr path(g_build_filename(folder.c_str(), candidate.c_str(), nullptr));
        if (!exists(path.get())) return path.get();
    }
    return first.get();
}

gboolean decide_destination(DownloadTracking& tracking, WebKitDownload* download, const gchar* suggested) {
    const std::string folder = download_folder();
    g_mkdir_with_parents(folder.c_str(), 0755);
    std::string destination = proposed_destination(folder, safe_file_name(suggested));
    if (tracking.hook(tracking.window(), DownloadRequested{tracking.url, destination})) {
        webkit_download_set_destination(download, destination.c_str());
    } else {
        webkit_download_cancel(download);
    }
    return TRUE;
}

void download_finished(DownloadTracking& tracking, WebKitDownload* download) {
    DownloadFinished event{tracking.url, std::nullopt, !tracking.failed};
    if (const gchar* destination = webkit_download_get_destination(download)) {
        if (g_str_has_prefix(destination, "file:")) {
            GCharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
            if (path) event.path = path.get();
        } else {
            event.path = destination;
        }
    }
    (void)tracking.hook(tracking.window(), event);
}

// Connected once per window on the shared context, for as long as the view
// lives; each handler only takes the downloads of its own view.
void download_started(const NavigationHooks& hooks, WebKitWebView* view, WebKitDownload* download) {
    if (webkit_download_get_web_view(download) != view || !hooks.download) return;
    const gchar* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!check_address(uri ? uri : "").url) {
        webkit_download_cancel(download);
        return;
    }
    auto tracking = std::make_shared<DownloadTracking>(
        DownloadTracking{hooks.app, hooks.label, hooks.native, hooks.download, uri ? uri : "", false});
    connect_signal(download, "decide-destination",
                   [tracking](WebKitDownload* asking, gchar* suggested) -> gboolean {
                       return decide_destination(*tracking, asking, suggested);
                   });
    connect_signal(download, "failed", [tracking](WebKitDownload*, GError*) { tracking->failed = true; });
    connect_signal(download, "finished",
                   [tracking](WebKitDownload* finished) { download_finished(*tracking, finished); });
}

}  // namespace

void attach_navigation(App& app, const std::shared_ptr<NativeWindow>& native, const WindowBuilder::Settings& settings) {
    if (!settings.navigation && !settings.new_window && !settings.download) return;
    WebKitWebView* view = native->view;
    HooksPtr hooks = std::make_shared<const NavigationHooks>(NavigationHooks{
        &app, native->label, native, settings.navigation, settings.new_window, settings.download});
    // Every handler below, and with them the hooks, goes when the view does.
    connect_signal(view, "decide-policy",
                   [hooks](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) -> gboolean {
                       return decide_policy(*hooks, decision, type);
                   });
    connect_signal(view, "create",
                   [hooks](WebKitWebView* asking, WebKitNavigationAction* action) -> GtkWidget* {
                       return create_popup(*hooks, asking, action);
                   });
    if (settings.new_window) {
        // Pages open windows from timers and after requests return, not only
        // from a click; each request still goes to the new-window hook, which
        // makes an application window or hands the address to the browser.
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
    }
    if (settings.download) {
        connect_signal(
            webkit_web_view_get_context(view), "download-started",
            [hooks, view](WebKitWebContext*, WebKitDownload* download) { download_started(*hooks, view, download); },
            view);
    }
}

}  // namespace lumivora::platform
