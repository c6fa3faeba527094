#pragma once
// Typed GLib callbacks. A callback's data is the C++ callable itself (with
// whatever it captured), owned by GLib for as long as GLib may call it: a
// signal handler's until the handler is disconnected or its instance (or the
// object it is tied to) is finalised, a one-shot's until it has run or its
// source was removed. Main thread only, like the callbacks.

#include <gio/gio.h>
#include <glib-object.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace lumivora::platform {

namespace callback_detail {

template <class M>
struct CallOperator;
template <class C, class R, class... Args>
struct CallOperator<R (C::*)(Args...)> {
    using Signature = R(Args...);
};
template <class C, class R, class... Args>
struct CallOperator<R (C::*)(Args...) const> {
    using Signature = R(Args...);
};
// The parameters of a callable with one call operator: a lambda whose
// parameter types are spelled out.
template <class F>
using SignatureOf = typename CallOperator<decltype(&F::operator())>::Signature;

template <class Signature>
struct Handler;
// The C function GLib calls: the signal's arguments, then the data.
template <class R, class... Args>
struct Handler<R(Args...)> {
    // A signal's C marshaller reads a gboolean (an int); a bool would leave
    // most of it unset.
    static_assert(!std::is_same_v<R, bool>, "a signal handler returns gboolean, not bool");
    template <class F>
    static R call(Args... args, gpointer data) {
        return (*static_cast<F*>(data))(args...);
    }
};

template <class F>
void free_closure_data(gpointer data, GClosure*) {
    delete static_cast<F*>(data);
}

template <class F>
void free_data(gpointer data) {
    delete static_cast<F*>(data);
}

template <class F>
gboolean run_once(gpointer data) {
    (*static_cast<F*>(data))();
    return G_SOURCE_REMOVE;
}

}  // namespace callback_detail

// Connects `handler` to `signal` of `instance`. Its parameters are the
// signal's, instance first and without the trailing user data, spelled out.
// With `tied_to`, the handler also goes when that object is finalised (as
// with g_signal_connect_object), so it may use that object freely.
template <class Instance, class F>
gulong connect_signal(Instance* instance, const char* signal, F handler, gpointer tied_to = nullptr) {
    using Fn = std::decay_t<F>;
    using Handler = callback_detail::Handler<callback_detail::SignatureOf<Fn>>;
    GClosure* closure = g_cclosure_new(G_CALLBACK(&Handler::template call<Fn>), new Fn(std::move(handler)),
                                       &callback_detail::free_closure_data<Fn>);
    if (tied_to) g_object_watch_closure(G_OBJECT(tied_to), closure);
    return g_signal_connect_closure(instance, signal, closure, FALSE);
}

// Runs `fn()` once from the main loop at `priority`. Returns the source's id.
template <class F>
guint add_idle(int priority, F fn) {
    using Fn = std::decay_t<F>;
    return g_idle_add_full(priority, &callback_detail::run_once<Fn>, new Fn(std::move(fn)),
                           &callback_detail::free_data<Fn>);
}

// Runs `fn()` once, `delay_ms` from now. Returns the source's id.
template <class F>
guint add_timeout(int priority, guint delay_ms, F fn) {
    using Fn = std::decay_t<F>;
    return g_timeout_add_full(priority, delay_ms, &callback_detail::run_once<Fn>, new Fn(std::move(fn)),
                              &callback_detail::free_data<Fn>);
}

// The callback and data for one asynchronous GIO call: `fn(source, result)`
// runs once, when the call completes, and is then freed.
struct AsyncReady {
    GAsyncReadyCallback callback;
    gpointer data;
};
template <class F>
AsyncReady when_ready(F fn) {
    using Fn = std::decay_t<F>;
    return {[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Fn> owned(static_cast<Fn*>(data));
                (*owned)(source, result);
            },
            new Fn(std::move(fn))};
}

}  // namespace lumivora::platform
