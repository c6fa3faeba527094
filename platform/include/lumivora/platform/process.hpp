#pragma once
// What the process was started with. The shell reads no arguments itself; the
// platform services that need them (single instance, deep links) ask here.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumivora::platform {

// The command line, program path first, as the kernel holds it
// (/proc/self/cmdline). Empty when it cannot be read.
std::vector<std::string> process_arguments();

// Splits a NUL-separated argument block as /proc/self/cmdline gives it (each
// argument followed by one NUL byte).
std::vector<std::string> split_argument_block(std::string_view block);

// The folder for temporary files (and the single-instance socket): $TMPDIR
// when it is an absolute path, else /tmp.
std::filesystem::path temporary_folder();

// The current working directory; empty when it cannot be read.
std::string current_directory();

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace lumivora::platform
