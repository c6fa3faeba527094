#pragma once
// The one way the program stops on a fatal error.

#include <string_view>

#include "lumivora/result.hpp"

namespace lumivora::shell {

// Writes "lumivora: fatal error: " and `message` as one line to standard
// error and ends the process with status 101, at once: no exit event, so no
// service saves anything. Every stop happens at start-up, before the first
// window exists, and comes through here.
[[noreturn]] void fatal_stop(std::string_view message);
// A stop caused by an earlier failure: the failure's own report line first,
// then `message`.
[[noreturn]] void fatal_stop(const Error& cause, std::string_view message);

}  // namespace lumivora::shell
