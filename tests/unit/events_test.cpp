// The application-wide event registry under the App's main-thread delivery.

#include "lumivora/platform/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumivora::platform {
namespace {

// listen gives each registration a distinct id. dispatch calls only the listeners of exactly that
// name, in the order they were added. An event nobody listens for is dropped.
TEST(EventBus, DeliversToListenersOfThatNameInRegistrationOrder) {
    EventBus bus;
    std::vector<std::string> heard;
    auto first = bus.listen("deep-link://new-url", [&](const Event& e) { heard.push_back("first " + e.payload); });
    auto other = bus.listen("something-else", [&](const Event& e) { heard.push_back("other " + e.payload); });
    auto second = bus.listen("deep-link://new-url", [&](const Event& e) { heard.push_back("second " + e.payload); });
    EXPECT_NE(first, second);
    EXPECT_NE(first, other);
    EXPECT_NE(second, other);

    bus.dispatch({"deep-link://new-url", "[1]"});
    bus.dispatch({"nobody-listens", "[2]"});
    EXPECT_EQ(heard, (std::vector<std::string>{"first [1]", "second [1]"}));
}

TEST(EventBus, AListenerAddedDuringDeliveryHearsOnlyLaterEvents) {
    EventBus bus;
    int late_calls = 0;
    // Every delivery of "e" adds one more listener. The first dispatch adds one that it does not
    // call; the second calls that one once and adds another.
    bus.listen("e", [&](const Event&) {
        bus.listen("e", [&](const Event&) { ++late_calls; });
    });
    bus.dispatch({"e", ""});
    EXPECT_EQ(late_calls, 0);
    bus.dispatch({"e", ""});
    EXPECT_EQ(late_calls, 1);
}

}  // namespace
}  // namespace lumivora::platform
