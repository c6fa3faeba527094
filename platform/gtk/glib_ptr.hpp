#pragma once
// Ownership of GLib values without bare unref calls, and the one way a GLib
// error becomes the project's Error.

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

#include "lumivora/result.hpp"

namespace lumivora::platform {

// Frees with the GLib function that goes with the type.
template <auto Free>
struct GFreeWith {
    template <class T>
    void operator()(T* value) const {
        Free(value);
    }
};
template <class T, auto Free>
using GPtr = std::unique_ptr<T, GFreeWith<Free>>;

template <class T>
using GObjectPtr = GPtr<T, g_object_unref>;
using GCharPtr = GPtr<gchar, g_free>;
using GStrvPtr = GPtr<gchar*, g_strfreev>;
using GBytesPtr = GPtr<GBytes, g_bytes_unref>;
using GVariantPtr = GPtr<GVariant, g_variant_unref>;
// A GError of our own making, handed to a GLib call that reports it.
using GErrorPtr = GPtr<GError, g_error_free>;

// A reference of our own to an object someone else holds too.
template <class T>
GObjectPtr<T> retain(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// Receives the failure of one GLib call: pass `out()` as its GError**, and
// on failure `to_error("cannot …")` is the project's Error, GLib's own text
// after the context. A call whose outcome alone matters passes null instead.
class GLibError {
public:
    GLibError() = default;
    GLibError(const GLibError&) = delete;
    GLibError& operator=(const GLibError&) = delete;
    ~GLibError() { g_clear_error(&error_); }

    GError** out() {
        g_clear_error(&error_);
        return &error_;
    }

    Error to_error(std::string_view context) const {
        std::string text(context);
        text += ": ";
        text += error_ && error_->message ? error_->message : "unknown error";
        return Error{std::move(text)};
    }

private:
    GError* error_ = nullptr;
};

}  // namespace lumivora::platform
