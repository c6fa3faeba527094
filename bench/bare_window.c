/* The yardstick for the start-up benchmark: the least a WebKitGTK program
 * has to do to show the start page. One window of the app's size, one web
 * view with default settings, a persistent data store so the first run pays
 * for creating it as the app does, and the same document-start script that
 * tells the page where the service lives.
 *
 * Usage: bare_window PATH/TO/dist/index.html [SERVICE_URL]
 * SERVICE_URL defaults to the stand-in service's usual address; the
 * benchmark passes the one it listens on, so runs on other ports compare
 * like with like.
 */

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>

static const char default_service_url[] = "http://127.0.0.1:38471";

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2 && argc != 3) {
        g_printerr("usage: %s PATH/TO/index.html [SERVICE_URL]\n", argv[0]);
        return 2;
    }
    /* The address goes into a script literal: anything a quote or a
     * backslash could break out of is refused rather than escaped. */
    const char* service_url = argc == 3 ? argv[2] : default_service_url;
    if (strpbrk(service_url, "\"\\\n\r<") != NULL) {
        g_printerr("%s: unusable service address %s\n", argv[0], service_url);
        return 2;
    }
    g_autofree char* service_script = g_strdup_printf("window.__LUMIVORA_URL = \"%s\";", service_url);

    g_autofree char* page_path = g_canonicalize_filename(argv[1], NULL);
    g_autoptr(GError) error = NULL;
    g_autofree char* page_uri = g_filename_to_uri(page_path, NULL, &error);
    if (page_uri == NULL) {
        g_printerr("%s: %s\n", argv[0], error->message);
        return 2;
    }

    g_autofree char* data_dir = g_build_filename(g_get_user_data_dir(), "lumivora-bare-window", NULL);
    g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), "lumivora-bare-window", NULL);
    g_autoptr(WebKitWebsiteDataManager) data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
    g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(data_manager);

    g_autoptr(WebKitUserContentManager) scripts = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(service_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare_window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              scripts, NULL));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_uri);
    gtk_widget_show_all(window);

    gtk_main();
    return 0;
}
