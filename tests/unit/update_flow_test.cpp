// The update flow's outcomes in both modes, and its dialogs' exact texts.

#include <gtest/gtest.h>

#include <functional>

#include <new>
#include <stdexcept>

#include "lumivora/app_context.hpp"
#include "lumivora/embedded_assets.hpp"
#include "update.hpp"

namespace lumivora::shell {
namespace {

using platform::MessageDialog;
using platform::UpdateOffer;

// Selects one of four outcomes for check(): an Error result, a thrown std::bad_alloc, an empty
// optional meaning no newer version, or an offer of 0.3.0.
enum class Check { fails, throws, up_to_date, offers };
// Selects the outcome of download_and_install(): the installed outcome, an Error shaped like a
// failed download, a thrown std::bad_alloc, or the skipped outcome.
enum class Install { ok, fails, throws, skipped };

// Records what the flow did; answers as told.
struct FakeHost final : UpdateFlowHost {
    // Each case's arrange() changes some of these switches before the flow runs. With the
    // defaults, every step succeeds: set-up works, an offer comes, the confirmation is accepted
    // and the install succeeds.
    bool can_set_up = true;
    bool set_up_throws = false;
    Check check_result = Check::offers;
    // A Result rather than a bool, so a case can make the confirmation dialog return an Error
    // instead of a yes or a no.
    Result<bool> confirmation = true;
    bool confirmation_throws = false;
    Install install = Install::ok;
    bool restart_throws = false;
    // show() logs and keeps the dialog before throwing, so the event list still shows every dialog
    // the flow tried to open.
    bool dialogs_throw = false;

    // Each call to the host appends one line, in call order. The tests compare the whole vector,
    // so an extra, missing or reordered call fails them.
    std::vector<std::string> events;
    // Whole copies of the dialogs, kept so that titles, buttons and full messages can be checked.
    std::vector<MessageDialog> shown;

    bool set_up() override {
        events.push_back("set up");
        if (set_up_throws) throw std::runtime_error("no updater");
        return can_set_up;
    }
    // Logs "check" before it fails or throws, so a failing check still appears in the expected
    // events.
    Result<std::optional<UpdateOffer>> check() override {
        events.push_back("check");
        switch (check_result) {
            case Check::fails: return Error{"unreachable"};
            case Check::throws: throw std::bad_alloc();
            case Check::up_to_date: return std::optional<UpdateOffer>{};
            case Check::offers: break;
        }
        // The offer names 0.2.1 as the running version, which is why the confirmation text below
        // reads "(bạn đang dùng 0.2.1)".
        return std::optional<UpdateOffer>(
            UpdateOffer{"0.3.0", {}, {}, *parse_url("https://dl.example/p.tar.gz"), "sig", Json::object(), "0.2.1"});
    }
    Result<bool> show(const MessageDialog& dialog) override {
        // Only the message's first line is logged. If the message has no newline, find returns
        // npos and substr keeps the whole message.
        events.push_back("dialog " + dialog.title + ": " + dialog.message.substr(0, dialog.message.find('\n')));
        shown.push_back(dialog);
        if (dialogs_throw) throw std::runtime_error("the dialog service is gone");
        // Only the confirmation carries an accept label. Plain information dialogs skip this
        // branch and return true.
        if (dialog.accept_label) {
            if (confirmation_throws) throw std::bad_alloc();
            return confirmation;
        }
        return true;
    }
    Result<platform::InstallOutcome> download_and_install(const UpdateOffer& offer) override {
        events.push_back("install " + offer.version);
        switch (install) {
            case Install::ok: return platform::InstallOutcome::installed;
            case Install::fails: return Error{"Download request failed with status: 404"};
            case Install::throws: throw std::bad_alloc();
            case Install::skipped: return platform::InstallOutcome::skipped;
        }
        // Reached only when `install` holds a value outside the enum. It makes sure that every
        // path returns a value.
        return Error{"unreachable"};
    }
    // Logs before it throws, so "restart" appears even in the case where the restart fails.
    void restart() override {
        events.push_back("restart");
        if (restart_throws) throw std::runtime_error("no restart");
    }
};

// Expected event lines, in the same "dialog title: first line" form that show() builds.
const std::string check_failed = "dialog Lumivora: Chưa kiểm tra được bản cập nhật. Kiểm tra kết nối mạng rồi thử lại giúp mình.";
const std::string up_to_date = "dialog Lumivora: Bạn đang dùng bản mới nhất (0.2.1).";
const std::string confirm = "dialog Có bản Lumivora mới: Đã có Lumivora 0.3.0 (bạn đang dùng 0.2.1).";
// Only a prefix of the message: the real message ends with a download address, and the loop in the
// test cuts that off.
const std::string failed = "dialog Chưa cập nhật được: Tải bản mới không thành công. Bạn có thể tải bản cài mới tại ";

// Each case runs in both modes, each time with a fresh host. In automatic mode, a failed check and
// an up-to-date result show no dialog. The confirmation, and a failed install, show a dialog in
// both modes.
TEST(UpdateFlow, EveryOutcomeInBothModes) {
    struct Case {
        const char* what;
        std::function<void(FakeHost&)> arrange;
        std::vector<std::string> manual;     // after "set up"
        std::vector<std::string> automatic;  // after "set up"
    } cases[] = {
        {"updater cannot be set up", [](FakeHost& h) { h.can_set_up = false; }, {}, {}},
        {"check failed", [](FakeHost& h) { h.check_result = Check::fails; }, {"check", check_failed}, {"check"}},
        {"no newer version", [](FakeHost& h) { h.check_result = Check::up_to_date; }, {"check", up_to_date}, {"check"}},
        {"declined", [](FakeHost& h) { h.confirmation = false; }, {"check", confirm}, {"check", confirm}},
        {"confirmation failed", [](FakeHost& h) { h.confirmation = Error{"no answer"}; }, {"check", confirm},
         {"check", confirm}},
        {"installed", [](FakeHost&) {}, {"check", confirm, "install 0.3.0", "restart"},
         {"check", confirm, "install 0.3.0", "restart"}},
        {"install failed", [](FakeHost& h) { h.install = Install::fails; }, {"check", confirm, "install 0.3.0", failed},
         {"check", confirm, "install 0.3.0", failed}},
        // Another flow installed the update first: its restart is on its way.
        {"already installed by another flow", [](FakeHost& h) { h.install = Install::skipped; },
         {"check", confirm, "install 0.3.0"}, {"check", confirm, "install 0.3.0"}},
        // An exception is the failure of the step that threw it.
        {"set-up throws", [](FakeHost& h) { h.set_up_throws = true; }, {}, {}},
        {"check throws", [](FakeHost& h) { h.check_result = Check::throws; }, {"check", check_failed}, {"check"}},
        {"confirmation throws", [](FakeHost& h) { h.confirmation_throws = true; }, {"check", confirm},
         {"check", confirm}},
        {"install throws", [](FakeHost& h) { h.install = Install::throws; }, {"check", confirm, "install 0.3.0", failed},
         {"check", confirm, "install 0.3.0", failed}},
        {"restart throws", [](FakeHost& h) { h.restart_throws = true; },
         {"check", confirm, "install 0.3.0", "restart"}, {"check", confirm, "install 0.3.0", "restart"}},
        {"every dialog throws", [](FakeHost& h) { h.dialogs_throw = true; h.check_result = Check::fails; },
         {"check", check_failed}, {"check"}},
    };
    // Every case runs once in manual mode and once in automatic mode. A new FakeHost each time
    // keeps events from one run out of the next.
    for (const auto& c : cases) {
        for (auto mode : {UpdateCheckMode::manual, UpdateCheckMode::automatic}) {
            FakeHost host;
            c.arrange(host);
            run_update_flow(host, mode);
            // Every run begins with "set up", even when set-up is refused or throws, because the
            // fake logs it first.
            std::vector<std::string> expected = {"set up"};
            const auto& rest = mode == UpdateCheckMode::manual ? c.manual : c.automatic;
            expected.insert(expected.end(), rest.begin(), rest.end());
            // The failed-update line is checked up to the base URL here.
            for (auto& event : host.events) {
                // The line is shortened to the shared prefix, so the comparison does not depend on
                // which base URL the flow put in. The exact text is checked in
                // DialogTextsAndButtons.
                if (event.starts_with(failed)) event = failed;
            }
            // The streamed text names the case and the mode, so a failure report says which of the
            // 28 runs went wrong.
            EXPECT_EQ(host.events, expected) << c.what << (mode == UpdateCheckMode::manual ? " (manual)" : " (automatic)");
        }
    }
}

// The one dialog a closure showed.
template <class Show>
MessageDialog shown_by(Show show) {
    // A host with default settings: a confirmation shown through it is accepted.
    FakeHost host;
    show(host);
    // EXPECT rather than ASSERT, so a return value is still produced. When nothing was shown, an
    // empty MessageDialog comes back, and the caller's checks of its fields then fail.
    EXPECT_EQ(host.shown.size(), 1u);
    return host.shown.empty() ? MessageDialog{} : host.shown.front();
}

TEST(UpdateFlow, DialogTextsAndButtons) {
    // With the fake's default answer, confirm_update_dialog must return true. This local `confirm`
    // hides the namespace-level expected string of the same name.
    MessageDialog confirm = shown_by([](FakeHost& h) { EXPECT_TRUE(confirm_update_dialog(h, "0.3.0")); });
    EXPECT_EQ(confirm.title, "Có bản Lumivora mới");
    EXPECT_EQ(confirm.message,
              "Đã có Lumivora 0.3.0 (bạn đang dùng 0.2.1).\n\nCập nhật chỉ mất vài giây, app sẽ tự mở lại. Bài học và "
              "tài khoản của bạn giữ nguyên.");
    EXPECT_EQ(confirm.accept_label, "Cập nhật ngay");
    EXPECT_EQ(confirm.decline_label, "Để sau");
    EXPECT_EQ(confirm.level, platform::MessageLevel::info);

    const MessageDialog check_failed_dialog = shown_by([](FakeHost& h) { show_update_check_failed_dialog(h); });
    const MessageDialog up_to_date_dialog = shown_by([](FakeHost& h) { show_up_to_date_dialog(h); });
    const MessageDialog failed_dialog = shown_by([](FakeHost& h) { show_update_failed_dialog(h); });
    // The three information dialogs share two rules: no accept button, and the info level.
    for (const auto& dialog : {check_failed_dialog, up_to_date_dialog, failed_dialog}) {
        EXPECT_FALSE(dialog.accept_label) << dialog.message;
        EXPECT_EQ(dialog.level, platform::MessageLevel::info);
    }
    EXPECT_EQ(check_failed_dialog.title, "Lumivora");
    EXPECT_EQ(up_to_date_dialog.title, "Lumivora");
    EXPECT_EQ(failed_dialog.title, "Chưa cập nhật được");

    // With no, one or three trailing slashes on the base URL, the message must have exactly one
    // slash before "ung-dung".
    for (const char* base : {"https://hoc.lumivora.vn", "https://hoc.lumivora.vn/", "https://hoc.lumivora.vn///"}) {
        EXPECT_EQ(shown_by([base](FakeHost& h) { show_update_failed_dialog(h, base); }).message,
                  "Tải bản mới không thành công. Bạn có thể tải bản cài mới tại https://hoc.lumivora.vn/ung-dung")
            << base;
    }
}

// Checks that running_version_text matches the version in the package info that build_app_context
// reads from the embedded assets, so the version the dialogs report is the packaged one.
TEST(UpdateFlow, TheVersionInTheDialogsIsThePackageVersion) {
    AppContext context = build_app_context(EmbeddedAssets(generated_asset_table())).value();
    EXPECT_EQ(to_string(context.package_info.version), running_version_text);
}

}  // namespace
}  // namespace lumivora::shell
