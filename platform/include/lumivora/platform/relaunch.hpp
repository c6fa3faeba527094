#pragma once
// Starting the application again after an installed update. Toolkit-free.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/result.hpp"

namespace lumivora::platform {

// The running executable's path, read at start-up: after an update the old
// file is gone and /proc/self/exe no longer names the installed one.
Result<std::filesystem::path> running_executable();

// The arguments this process was started with, without the program name.
std::vector<std::string> launch_arguments();

// The file a restart starts for an executable that was at `executable`.
// In a macOS bundle layout (the executable's folder is "MacOS" inside
// "Contents") it is "Contents/MacOS/" + the CFBundleExecutable of
// "Contents/Info.plist", so that a renamed executable is found; elsewhere
// the same path.
std::filesystem::path relaunch_executable(const std::filesystem::path& executable);

// The CFBundleExecutable string of an XML property list.
std::optional<std::string> bundle_executable_name(std::string_view info_plist);

// Starts `program` with `arguments` (program name excluded) in the
// background, without a shell. False when it could not be started.
bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace lumivora::platform
