#pragma once
// Ownership of GLib values without bare unref calls.

#include <glib-object.h>

#include <memory>
#include <string>

namespace lumivora::platform {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

inline std::string error_text(const GError* error) {
    return error && error->message ? error->message : "unknown error";
}

}  // namespace lumivora::platform
