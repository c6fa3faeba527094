// What the platform reads of its own process, and the UTF-8 checks that the
// single-instance channel relies on.

#include "lumivora/platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumivora::platform {
namespace {

using namespace std::string_literals;

// Splits a NUL-separated block. A trailing NUL adds no empty argument, two NULs in a row leave an
// empty one, text after the last NUL still counts, and an empty block gives no arguments.
TEST(ProcessArguments, SplitsTheKernelsArgumentBlock) {
    EXPECT_EQ(split_argument_block("prog\0a b\0\0c\0"s), (std::vector<std::string>{"prog", "a b", "", "c"}));
    EXPECT_EQ(split_argument_block("prog\0last"s), (std::vector<std::string>{"prog", "last"}));
    EXPECT_TRUE(split_argument_block("").empty());
}

TEST(ProcessArguments, AreThisProcesssCommandLine) {
    auto arguments = process_arguments();
    ASSERT_FALSE(arguments.empty());
    // The first argument is the running test binary's path, expected to contain its name.
    EXPECT_NE(arguments[0].find("lumivora_unit_tests"), std::string::npos) << arguments[0];
    // The reported directory must match what std::filesystem sees.
    EXPECT_EQ(current_directory(), std::filesystem::current_path().string());
}

TEST(Utf8, WellFormedOrNot) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Embedded NUL bytes are well formed; the ill-formed cases cover every rejection listed in the
    // comments.
    const Case cases[] = {
        {"", true},
        {"abc", true},
        {"Tiếng Việt — …", true},
        {"\0\0zero bytes\0"s, true},
        {"\xF0\x9F\x98\x80", true},     // U+1F600
        {"\xF4\x8F\xBF\xBF", true},     // U+10FFFF
        {"\xFF", false},
        {"\xC3\x28", false},            // bad continuation
        {"\xC0\xAF", false},            // overlong '/'
        {"\xE0\x80\xAF", false},        // overlong '/'
        {"\xED\xA0\x80", false},        // surrogate
        {"\xF4\x90\x80\x80", false},    // above U+10FFFF
        {"\xE1\x80", false},            // truncated
        {"ok\x80", false},              // lone continuation
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, IllFormedBytesBecomeTheReplacementCharacter) {
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(to_valid_utf8("Việt"), "Việt");
    // A truncated sequence, an overlong form and a surrogate in one string still come out well
    // formed.
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8("\xE1\x80\xC0\xAF\xED\xA0\x80")));
}

}  // namespace
}  // namespace lumivora::platform
