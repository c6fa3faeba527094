/*
 * Finds the program to start again after an update and starts it without waiting for it.
 * running_executable resolves /proc/self/exe. relaunch_executable looks for an executable inside a
 * Contents/MacOS folder; there it reads Info.plist, takes the name that bundle_executable_name
 * extracts, and falls back to the same path whenever any step fails. launch_arguments drops
 * argv[0], and start_detached puts the program path back in its place.
 */
#include "lumivora/platform/relaunch.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "lumivora/platform/process.hpp"

extern char** environ;

namespace lumivora::platform {

namespace {

std::string decode_xml_text(std::string_view text) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // Only the five predefined entities are decoded. Numeric references such as &#38;, unknown
    // entities and a lone & are copied through unchanged.
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : entities) {
                if (text.substr(i).starts_with(entity)) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

}  // namespace

Result<std::filesystem::path> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Error{"the running executable's path cannot be found: " + error.message()};
    // Reading the link gives a path ending in " (deleted)" once the running file has been unlinked
    // or replaced. That path no longer names the running file, so it is refused.
    if (path.native().ends_with(" (deleted)")) return Error{"the running executable has been removed"};
    return path;
}

std::vector<std::string> launch_arguments() {
    auto arguments = process_arguments();
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return arguments;
}

std::optional<std::string> bundle_executable_name(std::string_view plist) {
    constexpr std::string_view key = "<key>CFBundleExecutable</key>";
    // This is a plain text search: the first occurrence of the key is taken wherever it lies, and
    // only spaces, tabs and line breaks may stand between it and the <string> value.
    size_t at = plist.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    plist.remove_prefix(at + key.size());
    while (!plist.empty() && (plist.front() == ' ' || plist.front() == '\t' || plist.front() == '\n' ||
                              plist.front() == '\r')) {
        plist.remove_prefix(1);
    }
    constexpr std::string_view open = "<string>", close = "</string>";
    if (!plist.starts_with(open)) return std::nullopt;
    plist.remove_prefix(open.size());
    size_t end = plist.find(close);
    if (end == std::string_view::npos) return std::nullopt;
    // The value is decoded before the checks below, so an encoded name is judged by its decoded
    // form.
    std::string name = decode_xml_text(plist.substr(0, end));
    // A name, not a path: it is looked up beside the old executable.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    return name;
}

std::filesystem::path relaunch_executable(const std::filesystem::path& executable) {
    const auto folder = executable.parent_path();
    if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents") return executable;
    std::ifstream file(folder.parent_path() / "Info.plist", std::ios::binary);
    if (!file) return executable;
    std::string plist((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (auto name = bundle_executable_name(plist)) return folder / *name;
    return executable;
}

bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> storage;
    storage.reserve(arguments.size() + 1);
    storage.push_back(program.string());
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings held by storage, so storage must not change or go away before
    // posix_spawn returns.
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The new process starts clean: default signal handling, nothing
    // blocked, and none of this process's descriptors beyond the standard
    // three.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    // The child is not waited for. The current environment is passed on unchanged.
    int error = posix_spawn(&pid, storage.front().c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns an error number instead of setting errno, so success means only that the
    // child was started, not that it runs.
    return error == 0;
}

}  // namespace lumivora::platform
