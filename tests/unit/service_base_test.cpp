// The service's address read once at start-up, and the one way the program
// stops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "fatal.hpp"
#include "lumivora/build_settings.hpp"
#include "service_base.hpp"
#include "shell_main.hpp"

namespace lumivora::shell {
namespace {

// The address built into the program must parse. Its text is kept verbatim, and its root has no
// trailing slash, so joining a path that starts with "/" never produces "//".
TEST(ServiceBase, TheBuildsOwnAddressReads) {
    auto service = read_service_base(build::service_base_url);
    ASSERT_TRUE(service) << service.error().message;
    EXPECT_EQ(service->text, build::service_base_url);
    EXPECT_FALSE(service->address("").ends_with('/'));
}

TEST(ServiceBase, KeepsTheTextAndDropsOnlyTrailingSlashesFromTheRoot) {
    struct Case {
        std::string_view text, root, origin;
    };
    const Case cases[] = {
        {"https://hoc.lumivora.vn", "https://hoc.lumivora.vn", "https://hoc.lumivora.vn"},
        {"https://hoc.lumivora.vn///", "https://hoc.lumivora.vn", "https://hoc.lumivora.vn"},
        {"https://HOC.lumivora.vn:443/", "https://HOC.lumivora.vn:443", "https://hoc.lumivora.vn"},
        {"http://127.0.0.1:38471/lv//", "http://127.0.0.1:38471/lv", "http://127.0.0.1:38471"},
    };
    for (const auto& c : cases) {
        auto service = read_service_base(c.text);
        ASSERT_TRUE(service) << c.text;
        EXPECT_EQ(service->text, c.text);
        EXPECT_EQ(service->address("/x"), std::string(c.root) + "/x") << c.text;
        EXPECT_EQ(service->url.origin().serialize(), c.origin) << c.text;
    }
}

// The error message is a fixed prefix naming LUMIVORA_URL followed by the parser's own error. The
// size check shows that the parser's part is not empty.
TEST(ServiceBase, AnAddressThatDoesNotParseGivesTheReportWithTheParsersError) {
    const std::string_view report = "LUMIVORA_URL không phải địa chỉ hợp lệ: ";
    for (std::string_view text : {"", "hoc.lumivora.vn", "kein url", "https://", "http://a b/", "https://[::1/"}) {
        auto service = read_service_base(text);
        ASSERT_FALSE(service) << text;
        EXPECT_THAT(service.error().message, testing::StartsWith(std::string(report))) << text;
        EXPECT_GT(service.error().message.size(), report.size()) << text;
    }
}

// The menu's workspace page and the sign-in finishing page are the root
// followed by a path; an address that parses keeps parsing with one, which is
// why neither needs a stop of its own.
TEST(ServiceBase, APathAfterAnAddressThatParsesParsesToo) {
    // Odd forms are included: an empty port, user info, non-http schemes, and a raw '%' or space.
    // Each is accepted, and each still parses once either path is appended.
    for (std::string_view text : {"https://hoc.lumivora.vn", "https://hoc.lumivora.vn:", "https://x:443//",
                                  "http://[::1]:8080", "https://x/a?b", "https://x/#frag", "https://u:p@x",
                                  "file:", "file://host", "mailto:hoi@lumivora.vn", "data:,x", "blob:https://x/1",
                                  "https://hoc.lumivora.vn/%", "https://x/ a"}) {
        auto service = read_service_base(text);
        ASSERT_TRUE(service) << text;
        for (std::string_view path : {"/workspace", "/dang-nhap-app/nhan?ve=tok"}) {
            EXPECT_TRUE(parse_url(service->address(path))) << text << path;
        }
    }
}

TEST(FatalStopDeathTest, OneLinePerMessageAndStatus101) {
    // The "threadsafe" style runs the death statement in a freshly started copy of the test binary
    // instead of forking the current process as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto service = read_service_base("hoc.lumivora.vn");
    ASSERT_FALSE(service);
    // The regex is anchored at both ends, so stderr must hold exactly one "lumivora: fatal error:"
    // line per message and nothing else. The two-argument form writes the error's own report first
    // and the stop's line second.
    EXPECT_EXIT(fatal_stop(service.error().message), testing::ExitedWithCode(101),
                "^lumivora: fatal error: LUMIVORA_URL không phải địa chỉ hợp lệ: [^\n]+\n$");
    // A failed configuration: its own report, then the line of the stop.
    EXPECT_EXIT(fatal_stop(Error{"invalid package version: 1.2"}, "failed to create the generated application context"),
                testing::ExitedWithCode(101),
                "^lumivora: fatal error: invalid package version: 1.2\n"
                "lumivora: fatal error: failed to create the generated application context\n$");
}

TEST(ContextThread, HandsBackTheRecordBuiltOnAnEightMebibyteStack) {
    size_t stack = 0;
    auto context = build_on_context_thread([&stack] {
        pthread_attr_t attributes;
        // If the thread's attributes cannot be read, `stack` stays 0 and the size check below
        // fails.
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
        }
        return build_app_context(EmbeddedAssets(generated_asset_table()));
    });
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_EQ(context->package_info.name, "Lumivora");
    // The thread's stack must be at least 8 MiB, that is 8388608 bytes.
    EXPECT_GE(stack, size_t{8} * 1024 * 1024);
}

TEST(ContextThread, FailuresComeBackAsErrorsAndNothingIsThrownAcross) {
    // A returned Error passes through unchanged.
    auto failed = build_on_context_thread([]() -> Result<AppContext> { return Error{"invalid package version: x"}; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "invalid package version: x");

    // The message of a thrown `std::exception` becomes the error message. Even a throw of a
    // non-exception type such as `int` gives a non-empty error instead of escaping the thread.
    auto thrown = build_on_context_thread([]() -> Result<AppContext> { throw std::runtime_error("no memory left"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "no memory left");

    auto odd = build_on_context_thread([]() -> Result<AppContext> { throw 7; });
    ASSERT_FALSE(odd);
    EXPECT_FALSE(odd.error().message.empty());
}

}  // namespace
}  // namespace lumivora::shell
