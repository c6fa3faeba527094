// The updater service with the desktop's proxy settings behind it: GIO's
// default resolver (GNOME's settings, or libproxy) answers for a URL when
// the environment names no proxy.

#include <gio/gio.h>

#include "glib_ptr.hpp"
#include "lumivora/platform/updater.hpp"

namespace lumivora::platform {

namespace {

std::optional<std::string> desktop_proxy(const Url& url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver) return std::nullopt;
    // Any failure means no proxy.
    GStrvPtr proxies(g_proxy_resolver_lookup(resolver, url.href().c_str(), nullptr, nullptr));
    if (!proxies) return std::nullopt;
    std::optional<std::string> chosen;
    for (gchar** p = proxies.get(); *p; ++p) {
        std::string_view proxy = *p;
        if (proxy.starts_with("direct://")) break;
        // Schemes libcurl can speak; anything else is passed over.
        if (proxy.starts_with("http://") || proxy.starts_with("https://") || proxy.starts_with("socks4://") ||
            proxy.starts_with("socks4a://") || proxy.starts_with("socks5://") || proxy.starts_with("socks5h://")) {
            chosen = std::string(proxy);
            break;
        }
    }
    return chosen;
}

}  // namespace

std::unique_ptr<Service> make_updater_service() { return std::make_unique<UpdaterService>(desktop_proxy); }

}  // namespace lumivora::platform
