// Message dialogs for a worker that waits for the user's answer. The dialog
// runs on the main loop like any window (no nested loop); the worker waits
// on a future that the dialog's response fulfils.

#include "lumivora/platform/dialogs.hpp"

#include <future>

#include "glib_callbacks.hpp"
#include "internals.hpp"

namespace lumivora::platform {

namespace {

enum Response { accept_response = 1, decline_response = 2 };

GtkMessageType message_type(MessageLevel level) {
    switch (level) {
        case MessageLevel::warning: return GTK_MESSAGE_WARNING;
        case MessageLevel::error: return GTK_MESSAGE_ERROR;
        case MessageLevel::info: break;
    }
    return GTK_MESSAGE_INFO;
}

using Answer = std::shared_ptr<std::promise<bool>>;

// Main thread.
void present(const MessageDialog& wanted, Answer answer) {
    // Not attached to any window: the answer concerns the whole application.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(wanted.level), GTK_BUTTONS_NONE,
                                               "%s", wanted.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", wanted.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), wanted.title.c_str());
    // Screen readers would otherwise announce the message type ("Information").
    atk_object_set_name(gtk_widget_get_accessible(dialog), wanted.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
    if (wanted.accept_label && wanted.decline_label) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), wanted.accept_label->c_str(), accept_response);
        gtk_dialog_add_button(GTK_DIALOG(dialog), wanted.decline_label->c_str(), decline_response);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", accept_response);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), accept_response);
    connect_signal(dialog, "response", [answer = std::move(answer)](GtkDialog* shown, gint response) {
        answer->set_value(response == accept_response);
        gtk_widget_destroy(GTK_WIDGET(shown));
    });
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

Result<void> DialogService::initialise(App& app, const Json*) {
    app_ = &app;
    return {};
}

Result<bool> DialogService::show_blocking(const MessageDialog& dialog) {
    if (!app_) return Error{"the dialog service has not been initialised"};
    if (app_->on_main_thread()) return Error{"a blocking dialog cannot be shown from the main thread"};
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> answered = answer->get_future();
    app_->run_on_main_thread([dialog, answer] { present(dialog, answer); });
    return answered.get();
}

}  // namespace lumivora::platform
