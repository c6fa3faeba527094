// Reading and replacing the window-state file on disk.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "lumivora/platform/fd.hpp"
#include "lumivora/platform/window_state.hpp"

namespace lumivora::platform::window_state {

namespace {

Error system_error(const std::string& what, const std::filesystem::path& path) {
    return Error{what + " " + path.string() + ": " + std::strerror(errno)};
}

// Like `mkdir -p`, with folders only the user can enter, as the base
// directory conventions ask for folders an application creates itself.
Result<void> make_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return system_error("cannot create the folder", partial);
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return system_error("cannot use the folder", folder);
    }
    return {};
}

Result<void> write_all(int fd, std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return system_error("cannot write", path);
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

// Far beyond any real table (a few hundred bytes a window), and small enough
// that a stray huge file cannot exhaust memory at start-up.
constexpr off_t largest_file = off_t{16} << 20;

bool read_all(int fd, std::string& text) {
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (static_cast<off_t>(text.size()) + got > largest_file) return false;
        text.append(buffer, static_cast<size_t>(got));
    }
}

// A save writes "<name>.lumivora-tmp.XXXXXX" (mkostemp turns the X's into
// ASCII letters and digits) and renames it over the file. The infix is what
// makes such a name the app's: a user's own "<name>.backup" or "<name>.old123"
// beside the file is not a leftover, and is never removed.
constexpr std::string_view temporary_infix = ".lumivora-tmp.";
constexpr size_t temporary_letters = 6;

bool is_temporary_name(std::string_view candidate, std::string_view name) {
    if (candidate.size() != name.size() + temporary_infix.size() + temporary_letters ||
        !candidate.starts_with(name) || candidate.substr(name.size(), temporary_infix.size()) != temporary_infix) {
        return false;
    }
    return std::all_of(candidate.end() - temporary_letters, candidate.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Removes the temporary files of saves that were killed before their rename.
// Only plain files of this user with exactly that form of name are removed, never
// through a link, and never one a save still holds locked (another copy of
// the app, started with another temporary folder, may be saving right now).
void remove_leftovers(const std::filesystem::path& folder, std::string_view name) {
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* listing = ::fdopendir(dir_fd);
    if (!listing) {
        ::close(dir_fd);
        return;
    }
    while (const dirent* item = ::readdir(listing)) {
        if (!is_temporary_name(item->d_name, name)) continue;
        struct stat named {};
        if (::fstatat(dir_fd, item->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != ::geteuid()) {
            continue;
        }
        Fd fd(::openat(dir_fd, item->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != named.st_dev ||
            opened.st_ino != named.st_ino) {
            continue;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir_fd, item->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace

Table load_table(const std::filesystem::path& file) {
    // Only a regular file is opened (a link to one is followed): opening a
    // FIFO waits for a writer that may never come, and opening a device can
    // act on the device. The type is checked again on what was opened, in
    // case the path changed meanwhile; O_NONBLOCK keeps that open from
    // waiting either.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > largest_file) {
        return {};
    }
    std::string text;
    if (!read_all(fd.get(), text)) return {};
    auto table = parse_table(text);
    return table ? std::move(*table) : Table{};
}

Result<void> save_table(const std::filesystem::path& file, const Table& table) { return save_table(file, table, {}); }

Result<void> save_table(const std::filesystem::path& file, const Table& table,
                        const std::function<void(SaveStep)>& at_step) {
    const auto reached = [&](SaveStep step) {
        if (at_step) at_step(step);
    };
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    if (auto made = make_folders(folder); !made) return made.error();
    const std::string name = file.filename().string();
    remove_leftovers(folder, name);

    std::string temporary = (folder / (name + std::string(temporary_infix) + "XXXXXX")).string();
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return system_error("cannot create a temporary file in", folder);
    // Held until the rename, so that another copy's save leaves it alone.
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    reached(SaveStep::temporary_created);

    const std::string text = serialise_table(table);
    const std::string_view whole = text;
    auto written = write_all(fd.get(), whole.substr(0, whole.size() / 2), temporary);
    if (written) {
        reached(SaveStep::half_written);
        written = write_all(fd.get(), whole.substr(whole.size() / 2), temporary);
    }
    if (written) reached(SaveStep::written);
    // The text must be on disk before the rename makes it the file, or a
    // crash could leave the new name pointing at empty blocks.
    if (written && ::fsync(fd.get()) != 0) written = system_error("cannot flush", temporary);
    if (written) reached(SaveStep::flushed);
    // Whatever the path holds (a file, a link, a FIFO) is replaced, not
    // written through.
    if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = system_error("cannot replace", file);
    if (!written) {
        ::unlink(temporary.c_str());
        return written.error();
    }
    reached(SaveStep::renamed);

    // Makes the rename itself durable; the file is complete either way.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace lumivora::platform::window_state
