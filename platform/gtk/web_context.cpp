// One web context for the whole application: every window shares the
// persistent website data store (cookies and storage outlive the run) and the
// scheme that serves the embedded pages from memory.

#include <gio/gio.h>

#include <cerrno>
#include <cstring>

#include "glib_ptr.hpp"
#include "internals.hpp"
#include "lumivora/platform/asset_resolver.hpp"

namespace lumivora::platform {

namespace {

// Answers a request on the asset scheme from the embedded files. The request's path, or an empty
// string when WebKit gives none, is looked up in the application's assets. A miss finishes the
// request with a not-found error; a hit is answered with status 200 and the asset's media type.
void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* app = static_cast<App*>(user_data);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    auto asset = resolve_asset(*app->context().assets, path ? path : "");
    if (!asset) {
        GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file at %s", path ? path : ""));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The size is read here because the move on the next line empties asset->bytes.
    auto size = static_cast<gssize>(asset->bytes.size());
    // The bytes move into a heap vector that the GBytes frees through its free function. They
    // therefore stay alive for as long as WebKit holds the stream, well after this function has
    // returned.
    auto* owned = new std::vector<uint8_t>(std::move(asset->bytes));
    GBytesPtr bytes(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, owned));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->media_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Builds base/identifier and creates any missing parents with owner-only permissions (0700). A
// folder that already exists is not an error, and the full path is returned.
Result<std::string> app_folder(const char* base, const std::string& identifier) {
    GCharPtr path(g_build_filename(base, identifier.c_str(), nullptr));
    if (g_mkdir_with_parents(path.get(), 0700) != 0) {
        return Error{std::string("cannot create the folder ") + path.get() + ": " + std::strerror(errno)};
    }
    return std::string(path.get());
}

}  // namespace

Result<WebKitWebContext*> shared_web_context(App& app) {
    auto& internals = app.internals();
    // The context is built once and cached in internals, so later calls return the same pointer
    // and every window shares it.
    if (internals.web_context) return internals.web_context.get();

    const std::string& identifier = app.config().identifier;
    // A failure to create either folder stops the build before any WebKit object exists.
    auto data = app_folder(g_get_user_data_dir(), identifier);
    if (!data) return data.error();
    auto cache = app_folder(g_get_user_cache_dir(), identifier);
    if (!cache) return cache.error();

    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data->c_str(), "base-cache-directory", cache->c_str(), nullptr));
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));

    // Cookies go to an SQLite file inside the data folder, so they outlast the run like the rest
    // of the website data.
    GCharPtr cookies(g_build_filename(data->c_str(), "cookies.sqlite", nullptr));
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 cookies.get(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    const std::string scheme(asset_scheme);
    // The application outlives its web context (it owns it).
    webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), serve_asset, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    // The scheme is treated as a secure origin and allowed in CORS requests, so pages served from
    // memory are not handled like plain insecure content.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    internals.web_context = std::move(context);
    return internals.web_context.get();
}

}  // namespace lumivora::platform
