#include "update.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "lumivora/service_address.hpp"

namespace lumivora::shell {

namespace {

constexpr std::string_view product = "Lumivora";

platform::MessageDialog message(std::string title, std::string text) {
    platform::MessageDialog dialog;
    dialog.title = std::move(title);
    dialog.message = std::move(text);
    dialog.level = platform::MessageLevel::info;
    return dialog;
}

class AppFlowHost final : public UpdateFlowHost {
public:
    explicit AppFlowHost(App& app) : app_(app) {}

    bool set_up() override {
        service_ = app_.service<platform::UpdaterService>();
        if (!service_) return false;
        auto prepared = service_->prepare();
        if (!prepared) return false;
        set_up_.emplace(std::move(*prepared));
        return true;
    }

    // The updater itself is set up here, on the way to the first request:
    // that may load the updater module, and a module that is missing or
    // does not load makes the check fail.
    Result<std::optional<platform::UpdateOffer>> check() override {
        auto session = service_->open(std::move(*set_up_));
        if (!session) return session.error();
        session_ = std::move(*session);
        return session_->check();
    }

    Result<bool> show(const platform::MessageDialog& dialog) override {
        auto* dialogs = app_.service<platform::DialogService>();
        if (!dialogs) return Error{"the dialog service is not registered"};
        return dialogs->show_blocking(dialog);
    }

    Result<platform::InstallOutcome> download_and_install(const platform::UpdateOffer& offer) override {
        return session_->download_and_install(offer);
    }

    void restart() override { app_.restart(); }

private:
    App& app_;
    platform::UpdaterService* service_ = nullptr;
    std::optional<platform::UpdaterSetUp> set_up_;
    std::unique_ptr<platform::UpdateSession> session_;
};

// The step's result, or its exception as a failure of that step.
template <class Step>
auto attempt(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::exception& e) {
        return Error{e.what()};
    } catch (...) {
        return Error{"the update step failed"};
    }
}

// A dialog whose showing fails counts as dismissed; there is nothing left
// to tell the user with. Building the dialog is inside the attempt too: its
// texts need memory.
template <class MakeDialog>
void inform(UpdateFlowHost& host, MakeDialog make) {
    (void)attempt([&] { return host.show(make()); });
}

}  // namespace

void show_update_check_failed_dialog(UpdateFlowHost& host) {
    inform(host, [] {
        return message(std::string(product),
                       "Chưa kiểm tra được bản cập nhật. Kiểm tra kết nối mạng rồi thử lại giúp mình.");
    });
}

void show_up_to_date_dialog(UpdateFlowHost& host) {
    inform(host, [] {
        return message(std::string(product), "Bạn đang dùng bản mới nhất (" + std::string(running_version_text) + ").");
    });
}

bool confirm_update_dialog(UpdateFlowHost& host, std::string_view version) {
    auto accepted = attempt([&] {
        auto dialog = message("Có bản Lumivora mới", "Đã có Lumivora " + std::string(version) + " (bạn đang dùng " +
                                                         std::string(running_version_text) +
                                                         ").\n\nCập nhật chỉ mất vài giây, app sẽ tự mở lại. Bài học "
                                                         "và tài khoản của bạn giữ nguyên.");
        dialog.accept_label = "Cập nhật ngay";
        dialog.decline_label = "Để sau";
        return host.show(dialog);
    });
    return accepted && *accepted;
}

void show_update_failed_dialog(UpdateFlowHost& host, std::string_view base_url) {
    inform(host, [base_url] {
        return message("Chưa cập nhật được", "Tải bản mới không thành công. Bạn có thể tải bản cài mới tại " +
                                                 service_address(base_url, "/ung-dung"));
    });
}

namespace {

void update_flow(UpdateFlowHost& host, UpdateCheckMode mode) {
    const bool manual = mode == UpdateCheckMode::manual;
    // An updater that cannot be set up, for whatever reason, ends the flow
    // in silence.
    bool ready = false;
    try {
        ready = host.set_up();
    } catch (...) {
        ready = false;
    }
    if (!ready) return;

    auto checked = attempt([&] { return host.check(); });
    if (!checked) {
        // The error itself is not for the user.
        if (manual) show_update_check_failed_dialog(host);
        return;
    }
    if (!*checked) {
        if (manual) show_up_to_date_dialog(host);
        return;
    }
    const platform::UpdateOffer& offer = **checked;

    if (!confirm_update_dialog(host, offer.version)) return;

    auto installed = attempt([&] { return host.download_and_install(offer); });
    if (!installed) {
        show_update_failed_dialog(host);
        return;
    }
    // Another flow got there first and is restarting the app already.
    if (*installed == platform::InstallOutcome::skipped) return;
    try {
        host.restart();
    } catch (...) {
        // The new version is in place and starts next time; this one runs on.
    }
}

}  // namespace

void run_update_flow(UpdateFlowHost& host, UpdateCheckMode mode) noexcept {
    try {
        update_flow(host, mode);
    } catch (...) {
        // Only a failure while handling a failure gets here (memory
        // exhausted while reporting one): the flow has nothing left to try.
    }
}

void check_for_updates(App& app, UpdateCheckMode mode) {
    AppFlowHost host(app);
    run_update_flow(host, mode);
}

void startup_update_delay() {
    // sleep_for carries on after a signal for the time that remains.
    std::this_thread::sleep_for(std::chrono::seconds(4));
}

void startup_update_check(App& app) {
    startup_update_delay();
    check_for_updates(app, UpdateCheckMode::automatic);
}

void start_update_check(App& app, UpdateCheckMode mode) {
    try {
        (void)app.runtime().spawn_blocking([&app, mode] { check_for_updates(app, mode); });
    } catch (const std::system_error&) {
        // No thread for the flow: it ends before it began, silently.
    }
}

void start_startup_update_check(App& app) {
    try {
        (void)app.runtime().spawn_blocking([&app] { startup_update_check(app); });
    } catch (const std::system_error&) {
    }
}

}  // namespace lumivora::shell
