// The platform's typed GLib callbacks and its GLib error adapter, against
// plain GObjects: what a handler captured lives exactly as long as GLib may
// call it.

#include "glib_callbacks.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "glib_ptr.hpp"

namespace lumivora::platform {
namespace {

// A GObject type with one signal, "ask": an int in, a gboolean out.
GType emitter_type() {
    // The type is registered once, through a function-local static. "ask" runs last with no
    // accumulator, so the last handler's return value is the answer.
    static const GType type = [] {
        GType t = g_type_register_static_simple(G_TYPE_OBJECT, "LumivoraTestEmitter", sizeof(GObjectClass), nullptr,
                                                sizeof(GObject), nullptr, GTypeFlags{});
        g_signal_new("ask", t, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_INT);
        return t;
    }();
    return type;
}

// The pointer owns the only reference, so resetting it finalises the emitter.
GObjectPtr<GObject> new_emitter() { return GObjectPtr<GObject>(G_OBJECT(g_object_new(emitter_type(), nullptr))); }

gboolean ask(GObject* emitter, int value) {
    // FALSE is the answer when no handler is connected, which the disconnection checks rely on.
    gboolean answer = FALSE;
    g_signal_emit_by_name(emitter, "ask", value, &answer);
    return answer;
}

// Something a handler captures, and a way to see whether it still exists.
struct Token {
    // Once held is moved into a capture, that capture is its only owner, so seen expires exactly
    // when the capture is destroyed.
    std::shared_ptr<int> held = std::make_shared<int>(0);
    std::weak_ptr<int> seen = held;
};

void run_pending_sources() {
    // Iterates without blocking until nothing more is dispatched, running every ready idle source
    // and completion.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(GLibCallbacks, HandlerGetsTheArgumentsAndAnswersTheEmitter) {
    auto emitter = new_emitter();
    int last = -1;
    // connect_signal takes a typed lambda in place of a C callback and its user data.
    connect_signal(emitter.get(), "ask", [&last](GObject*, int value) -> gboolean {
        last = value;
        return value > 2;
    });
    EXPECT_FALSE(ask(emitter.get(), 1));
    EXPECT_EQ(last, 1);
    EXPECT_TRUE(ask(emitter.get(), 3));
    EXPECT_EQ(last, 3);
}

TEST(GLibCallbacks, CapturesLiveAsLongAsTheConnection) {
    {
        SCOPED_TRACE("freed when the handler is disconnected");
        auto emitter = new_emitter();
        Token token;
        const gulong id = connect_signal(emitter.get(), "ask",
                                         [held = std::move(token.held)](GObject*, int) -> gboolean { return *held == 0; });
        EXPECT_TRUE(ask(emitter.get(), 0));
        EXPECT_FALSE(token.seen.expired());
        // Disconnecting destroys the capture at once, and the emitter then answers FALSE.
        g_signal_handler_disconnect(emitter.get(), id);
        EXPECT_TRUE(token.seen.expired());
        EXPECT_FALSE(ask(emitter.get(), 0));
    }
    {
        SCOPED_TRACE("freed when the instance is finalised");
        auto emitter = new_emitter();
        Token token;
        connect_signal(emitter.get(), "ask", [held = std::move(token.held)](GObject*, int) -> gboolean { return TRUE; });
        EXPECT_FALSE(token.seen.expired());
        // Dropping the last reference finalises the emitter, which releases its handlers.
        emitter.reset();
        EXPECT_TRUE(token.seen.expired());
    }
    {
        SCOPED_TRACE("freed, and never called again, when the object it is tied to is finalised");
        auto emitter = new_emitter();
        auto tied = new_emitter();
        Token token;
        int calls = 0;
        connect_signal(
            emitter.get(), "ask",
            [&calls, held = std::move(token.held)](GObject*, int) -> gboolean { return ++calls > 0; }, tied.get());
        EXPECT_TRUE(ask(emitter.get(), 0));
        // Finalising the tied object disconnects the handler, so the second ask reaches no handler
        // and calls stays 1.
        tied.reset();
        EXPECT_TRUE(token.seen.expired());
        EXPECT_FALSE(ask(emitter.get(), 0));
        EXPECT_EQ(calls, 1);
    }
}

// A handler that answers a one-time request disconnects itself and goes on
// using what it captured until it returns.
TEST(GLibCallbacks, HandlerThatDisconnectsItselfKeepsItsCapturesUntilItReturns) {
    auto emitter = new_emitter();
    Token token;
    // The id sits in a shared cell so that the handler can read the value assigned after
    // connect_signal returns.
    auto id = std::make_shared<gulong>(0);
    bool used_after_disconnect = false;
    *id = connect_signal(emitter.get(), "ask",
                         [id, &used_after_disconnect, held = std::move(token.held)](GObject* self, int) -> gboolean {
                             g_signal_handler_disconnect(self, *id);
                             *held += 1;  // a freed capture would be a use after free here
                             used_after_disconnect = true;
                             return TRUE;
                         });
    EXPECT_TRUE(ask(emitter.get(), 0));
    EXPECT_TRUE(used_after_disconnect);
    // The capture is freed only after the handler returns, as the increment above shows.
    EXPECT_TRUE(token.seen.expired());
    EXPECT_FALSE(ask(emitter.get(), 0));
}

TEST(GLibCallbacks, OneShotSourcesRunOnceAndFreeTheirCaptures) {
    {
        SCOPED_TRACE("idle, run");
        Token token;
        int runs = 0;
        // An idle source runs at the next main loop iteration, not during the add_idle call.
        add_idle(G_PRIORITY_DEFAULT, [&runs, held = std::move(token.held)] { ++runs; });
        EXPECT_EQ(runs, 0);
        run_pending_sources();
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(token.seen.expired());
    }
    {
        SCOPED_TRACE("timeout, removed before it ran");
        Token token;
        int runs = 0;
        // The 60-second timeout cannot fire during the test. Removing the source frees its capture
        // without running it.
        const guint source = add_timeout(G_PRIORITY_DEFAULT, 60000, [&runs, held = std::move(token.held)] { ++runs; });
        EXPECT_FALSE(token.seen.expired());
        g_source_remove(source);
        EXPECT_TRUE(token.seen.expired());
        run_pending_sources();
        EXPECT_EQ(runs, 0);
    }
    {
        SCOPED_TRACE("asynchronous call, completed");
        auto source = new_emitter();
        Token token;
        bool answer = false;
        // when_ready gives a callback and data pair in the form GAsyncReadyCallback expects; its
        // capture is freed after one call.
        auto done = when_ready([&answer, held = std::move(token.held)](GObject*, GAsyncResult* result) {
            answer = g_task_propagate_boolean(G_TASK(result), nullptr);
        });
        GObjectPtr<GTask> task(g_task_new(source.get(), nullptr, done.callback, done.data));
        g_task_return_boolean(task.get(), TRUE);
        // Completion may be delivered through the main context, so the task's reference is dropped
        // and pending sources are run before the result is checked.
        task.reset();
        run_pending_sources();
        EXPECT_TRUE(answer);
        EXPECT_TRUE(token.seen.expired());
    }
}

TEST(GLibError, NamesWhatFailedAndGLibsReason) {
    GLibError error;
    // A relative path makes g_filename_to_uri fail and fill in the GError.
    GCharPtr uri(g_filename_to_uri("not/absolute", nullptr, error.out()));
    ASSERT_FALSE(uri);
    const std::string text = error.to_error("cannot reveal not/absolute").message;
    // rfind from position 0 is a starts-with check: the message must be the given context, then ":
    // ", then GLib's own non-empty text.
    EXPECT_EQ(text.rfind("cannot reveal not/absolute: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("cannot reveal not/absolute: ").size());

    GLibError nothing_reported;
    // When no GError was set, the reason reads "unknown error".
    EXPECT_EQ(nothing_reported.to_error("cannot open").message, "cannot open: unknown error");
}

}  // namespace
}  // namespace lumivora::platform
