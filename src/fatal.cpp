/*
 * Each stop builds its whole report text first, writes it to standard error in one call, flushes,
 * and ends through std::_Exit, which skips atexit handlers and static destructors.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumivora::shell {

namespace {

void report(std::string& out, std::string_view message) {
    out += "lumivora: fatal error: ";
    out += message;
    out += '\n';
}

[[noreturn]] void stop_with(const std::string& text) {
    // One write, so that the lines stay together.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

void fatal_stop(std::string_view message) {
    std::string text;
    report(text, message);
    stop_with(text);
}

// Two prefixed lines, the cause's message before the caller's.
void fatal_stop(const Error& cause, std::string_view message) {
    std::string text;
    report(text, cause.message);
    report(text, message);
    stop_with(text);
}

}  // namespace lumivora::shell
