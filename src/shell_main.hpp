#pragma once
// The program's entry: assembles the application and runs it.

#include <functional>

#include "lumivora/app_context.hpp"
#include "lumivora/result.hpp"

namespace lumivora::shell {

// Never returns while the application runs.
int shell_main();

// Runs `build` on a thread of its own with an 8 MiB stack, waits for it and
// hands back what it returned; an exception it throws comes back as an
// error, so nothing crosses the thread. Stops the program when the thread
// cannot be created.
Result<AppContext> build_on_context_thread(const std::function<Result<AppContext>()>& build);

}  // namespace lumivora::shell
